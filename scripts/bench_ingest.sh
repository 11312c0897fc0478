#!/usr/bin/env bash
# Process-level benchmarks of a real qel-node (apiServer and cleaner):
#   1. ingest throughput: N messages of 75 KiB posted by qel-post over 16
#      connections (messages/s, latency p50/p99);
#   2. the node's peak memory (VmHWM) while one 100 MiB message is uploaded,
#      against its idle peak;
#   3. the same while 64 uploads of 1 MiB run at once.
# Usage: scripts/bench_ingest.sh <bindir> [messages (default 20000)]
# QEL_BENCH_DIR picks the directory for the store and the index (default: the
# system temporary directory); run it on the disk the node will use.
set -euo pipefail

BIN="$(cd "${1:?usage: bench_ingest.sh <bindir> [messages]}" && pwd)"
COUNT="${2:-20000}"
BASE="${QEL_BENCH_DIR:-${TMPDIR:-/tmp}}"
WORK="$(mktemp -d "$BASE/qel-bench-XXXXXX")"
NODE_PID=""

cleanup() {
  stop_node || true
  rm -rf "$WORK"
}
trap cleanup EXIT

stop_node() {
  if [ -n "$NODE_PID" ]; then
    kill -TERM "$NODE_PID" 2>/dev/null || true
    wait "$NODE_PID" 2>/dev/null || true
    NODE_PID=""
  fi
}

openssl genrsa -out "$WORK/priv.pem" 2048 2>/dev/null
openssl rsa -in "$WORK/priv.pem" -RSAPublicKey_out -out "$WORK/pub.pem" 2>/dev/null
echo "bench-storage" > "$WORK/kuvo"
TOKEN=bench-token

# start_node <name>: a fresh store and index under $WORK/<name>.
start_node() {
  local d="$WORK/$1"
  mkdir -p "$d"
  PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  cat > "$d/node.json" <<JSON
{
  "server": {"address": "127.0.0.1:$PORT", "token": "$TOKEN", "readTimeout": "120s", "writeTimeout": "120s"},
  "logger": {"level": "warn", "outputPaths": ["stdout"]},
  "cleaner": {"rootDir": "$d/data/store", "hardQuotaGb": 200, "softQuotaGb": 100, "interval": "1m"},
  "crypter": {"publicKey": "$WORK/pub.pem"},
  "saver": {"rootDir": "$d/data/store", "indexFileName": "$d/index/eo.db",
            "addressHashKey": "0123456789abcdef0123456789abcdef01234567"},
  "synchronizer": {"rootDir": "$d/data/store", "kuvoFile": "$WORK/kuvo", "storageIDFile": "$d/storage-id"},
  "sentry": {"enabled": false}
}
JSON
  PROCESSES_TO_RUN=apiServer,cleaner "$BIN/qel-node" run --config "$d/node.json" >"$d/node.log" 2>&1 &
  NODE_PID=$!
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break
    kill -0 "$NODE_PID" 2>/dev/null || { cat "$d/node.log"; exit 1; }
    sleep 0.1
  done
  URL="http://127.0.0.1:$PORT/v1/message"
}

hwm_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$NODE_PID/status"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$NODE_PID/status"; }

# Messages: 75 KiB, 1 MiB and 100 MiB of printable text.
python3 - "$WORK" <<'PY'
import sys
d = sys.argv[1]
def msg(path, size):
    head = b"From: bench@example.org\r\nSubject: bench\r\n\r\n"
    line = b"The quick brown fox jumps over the lazy dog 0123456789.\r\n"
    body = (line * (size // len(line) + 1))[: size - len(head)]
    open(path, "wb").write(head + body)
msg(d + "/m75k.eml", 75 * 1024)
msg(d + "/m1m.eml", 1 << 20)
msg(d + "/m100m.eml", (100 << 20) - 1024)  # the whole body stays within the 100 MiB limit
PY
ENV=(--from bench@example.org --rcpt a@example.net --rcpt b@example.net --helo mx.example.org)

echo "== ingest: $COUNT messages of 75 KiB, concurrency 16"
start_node ingest
"$BIN/qel-post" "$WORK/m75k.eml" --url "$URL" --token "$TOKEN" "${ENV[@]}" --count "$COUNT" --concurrency 16
echo "stored: $(find "$WORK/ingest/data/store" -type f | wc -l) files"
stop_node

echo "== peak memory: one upload of 100 MiB (the largest body accepted)"
start_node big
sleep 1
idle=$(hwm_kib)
"$BIN/qel-post" "$WORK/m100m.eml" --url "$URL" --token "$TOKEN" "${ENV[@]}" || { tail -5 "$WORK/big/node.log"; exit 1; }
peak=$(hwm_kib)
echo "VmHWM idle=${idle} KiB after=${peak} KiB growth=$(( (peak - idle) / 1024 )) MiB (goal: within 32 MiB)"
stop_node

echo "== peak memory: 64 uploads of 1 MiB at once"
start_node many
sleep 1
idle=$(hwm_kib)
"$BIN/qel-post" "$WORK/m1m.eml" --url "$URL" --token "$TOKEN" "${ENV[@]}" --count 64 --concurrency 64
peak=$(hwm_kib)
echo "VmHWM idle=${idle} KiB after=${peak} KiB growth=$(( (peak - idle) / 1024 )) MiB"
stop_node
