#!/usr/bin/env bash
# The node's main job end to end on loopback: start qel-node with the upload
# API and the cleaner, post a few messages with qel-post, look at the store and
# the index, decrypt a stored message with the registry's private key, stop.
# Usage: scripts/demo.sh <bindir>. Everything happens in a temporary directory.
set -euo pipefail

BIN="$(cd "${1:?usage: demo.sh <bindir>}" && pwd)"
WORK="$(mktemp -d -t qel-demo-XXXXXX)"
NODE_PID=""

cleanup() {
  if [ -n "$NODE_PID" ] && kill -0 "$NODE_PID" 2>/dev/null; then
    kill -TERM "$NODE_PID" 2>/dev/null || true
    wait "$NODE_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
fail() { echo "demo: $*" >&2; exit 1; }

step "qel-node version"
"$BIN/qel-node" version

PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
TOKEN="demo-token-$RANDOM$RANDOM"
ROOT="$WORK/data/store"

step "sample configuration ($WORK/node.json)"
cat > "$WORK/node.json" <<JSON
{
  "server": {"address": "127.0.0.1:$PORT", "token": "$TOKEN", "readTimeout": "60s", "writeTimeout": "60s"},
  "logger": {"level": "info", "outputPaths": ["stdout"]},
  "cleaner": {"rootDir": "$ROOT", "hardQuotaGb": 2, "softQuotaGb": 1, "interval": "1m"},
  "crypter": {"publicKey": "$WORK/registry/pub.pem"},
  "saver": {"rootDir": "$ROOT", "indexFileName": "$WORK/index/eo.db",
            "addressHashKey": "0123456789abcdef0123456789abcdef01234567"},
  "synchronizer": {"rootDir": "$ROOT", "kuvoFile": "$WORK/kuvo", "storageIDFile": "$WORK/state/storage-id"},
  "sentry": {"enabled": false}
}
JSON
sed "s/$TOKEN/<token>/" "$WORK/node.json"
echo "demo-storage" > "$WORK/kuvo"

step "build-config: the merged configuration (CLEANER_INTERVAL=90s from the environment), as YAML"
CLEANER_INTERVAL=90s "$BIN/qel-node" build-config --config "$WORK/node.json" \
  --dir "$WORK" --name merged --extension yaml
sed "s/$TOKEN/<token>/" "$WORK/merged.yaml"

step "a throwaway registry key pair (openssl)"
mkdir -p "$WORK/registry"
openssl genrsa -out "$WORK/registry/priv.pem" 2048 2>/dev/null
openssl rsa -in "$WORK/registry/priv.pem" -RSAPublicKey_out -out "$WORK/registry/pub.pem" 2>/dev/null
head -1 "$WORK/registry/pub.pem"

step "start the node: PROCESSES_TO_RUN=apiServer,cleaner on 127.0.0.1:$PORT"
PROCESSES_TO_RUN=apiServer,cleaner "$BIN/qel-node" run --config "$WORK/node.json" >"$WORK/node.log" 2>&1 &
NODE_PID=$!
echo "pid $NODE_PID"
for _ in $(seq 1 150); do
  if curl -s -o /dev/null "http://127.0.0.1:$PORT/" 2>/dev/null; then break; fi
  kill -0 "$NODE_PID" 2>/dev/null || { cat "$WORK/node.log"; fail "the node ended during start-up"; }
  sleep 0.2
done
curl -s -o /dev/null "http://127.0.0.1:$PORT/" || { cat "$WORK/node.log"; fail "the node does not listen"; }

step "post three messages with qel-post"
URL="http://127.0.0.1:$PORT/v1/message"
printf 'From: alice@example.org\r\nTo: bob@example.net\r\nSubject: Hello\r\n\r\nHi Bob, the figures are attached.\r\n' > "$WORK/m1.eml"
printf 'From: carol@example.com\r\nSubject: Lunch\r\n\r\nNoon at the usual place?\r\n' > "$WORK/m2.eml"
printf 'From: mailer-daemon@example.org\r\nSubject: Undelivered\r\n\r\nThe message could not be delivered.\r\n' > "$WORK/m3.eml"
echo "Weekly report" > "$WORK/subject"
post() {
  echo "\$ qel-post $(printf '%s ' "$@" | sed "s#$WORK#\$WORK#g; s/$TOKEN/<token>/")"
  "$BIN/qel-post" "$@"
}
post "$WORK/m1.eml" --url "$URL" --token "$TOKEN" --from alice@example.org \
  --rcpt bob@example.net --rcpt dave@example.net --helo mx.example.org --client-host mx.example.org \
  --client-ip 192.0.2.10 --direction incoming --container "0x74:$WORK/subject"
post "$WORK/m2.eml" --url "$URL" --token "$TOKEN" --from carol@example.com --rcpt erin@example.org
post "$WORK/m3.eml" --url "$URL" --token "$TOKEN" --rcpt postmaster@example.org --proto-version 1

step "a post with a wrong token is refused"
if "$BIN/qel-post" "$WORK/m1.eml" --url "$URL" --token wrong; then fail "a wrong token was accepted"; fi

step "the store: root/h[0:2]/h[2:4]/<hash> (encrypted files)"
(cd "$ROOT" && find . -type f -printf '%p  %s bytes\n' | sort)
n=$(find "$ROOT" -type f | wc -l)
[ "$n" -eq 3 ] || fail "expected 3 stored files, found $n"
echo "spool: $(ls -A "$WORK/data/spool" | wc -l) files"

step "the index: messages and keyed address hashes (sqlite3)"
sqlite3 -header -column "$WORK/index/eo.db" 'SELECT eo, ctime, size, stashed FROM eo ORDER BY ctime;'
echo
sqlite3 -header -column "$WORK/index/eo.db" 'SELECT substr(eo,1,12) AS eo, sh AS sender_hash FROM sh;'
echo
sqlite3 -header -column "$WORK/index/eo.db" 'SELECT substr(eo,1,12) AS eo, rh AS recipient_hash FROM rh;'

step "decrypt the first message with the registry's private key (qel-decrypt)"
HASH="$(sqlite3 "$WORK/index/eo.db" 'SELECT eo FROM eo ORDER BY ctime LIMIT 1;')"
FILE="$ROOT/${HASH:0:2}/${HASH:2:2}/$HASH"
echo "$FILE"
"$BIN/qel-decrypt" --key "$WORK/registry/priv.pem" --message-only "$FILE"
echo "(full plain container stream: $("$BIN/qel-decrypt" --key "$WORK/registry/priv.pem" "$FILE" | wc -c) bytes; the subject container was dropped)"

step "stop the node with SIGTERM (pid $NODE_PID)"
kill -TERM "$NODE_PID"
set +e
wait "$NODE_PID"
CODE=$?
set -e
NODE_PID=""
echo "exit code: $CODE"
echo "last log lines:"
tail -n 5 "$WORK/node.log"
[ "$CODE" -eq 0 ] || fail "the node exited with $CODE"

step "demo finished"
