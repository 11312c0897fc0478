#!/usr/bin/env bash
# Runs every benchmark program (bin/*_bench) of a build and prints the results.
# Usage: scripts/bench.sh <bin dir> [benchmark flags, e.g. --benchmark_filter=Info]
# startup_bench measures <bin dir>/qel-node unless QEL_NODE_BIN names another.
set -uo pipefail

dir=${1:?usage: bench.sh <bin dir> [benchmark flags]}
shift
export QEL_NODE_BIN=${QEL_NODE_BIN:-$dir/qel-node}

shopt -s nullglob
benches=("$dir"/*_bench)
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench.sh: no *_bench programs in $dir (configure with -DQEL_BUILD_BENCH=ON)" >&2
  exit 1
fi

failed=0
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  if ! "$b" "$@"; then
    echo "bench.sh: $(basename "$b") failed" >&2
    failed=1
  fi
  echo
done
exit $failed
