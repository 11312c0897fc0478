#!/usr/bin/env bash
# Runs every fuzzer (bin/*_fuzz) of a fuzz build for a fixed number of
# executions, starting from its seed corpus in fuzz/corpus/<name>/ (kept small
# in the repository; what the run adds goes to a work directory beside the bin
# dir, not into the repository).
# Usage: scripts/fuzz.sh <bin dir> [extra libFuzzer flags]
# FUZZ_RUNS (default 1000000) sets the number of executions per fuzzer.
set -uo pipefail

dir=${1:?usage: fuzz.sh <bin dir> [libFuzzer flags]}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${FUZZ_RUNS:-1000000}
work=$(cd "$dir/.." && pwd)/fuzz-work

shopt -s nullglob
fuzzers=("$dir"/*_fuzz)
if [ ${#fuzzers[@]} -eq 0 ]; then
  echo "fuzz.sh: no *_fuzz programs in $dir (configure with -DQEL_BUILD_FUZZ=ON)" >&2
  exit 1
fi

# Leaks are reported too; abort on the first sanitizer finding.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
for f in "${fuzzers[@]}"; do
  name=$(basename "$f" _fuzz)
  seeds="$root/fuzz/corpus/$name"
  corpus="$work/$name/corpus"
  artifacts="$work/$name/artifacts/"
  mkdir -p "$corpus" "$artifacts"
  echo "== $(basename "$f"): $runs runs, seeds $seeds"
  # -malloc_limit_mb: one allocation above it is a finding, so a length field
  # that asks for gigabytes must never turn into an allocation.
  if ! "$f" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=1024 -malloc_limit_mb=64 \
      -print_final_stats=1 -artifact_prefix="$artifacts" "$@" "$corpus" "$seeds"; then
    echo "fuzz.sh: $(basename "$f") found a problem; inputs in $artifacts" >&2
    failed=1
  fi
done
exit $failed
