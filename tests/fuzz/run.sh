#!/usr/bin/env bash
# Runs fuzz programs of a build for a given time each.
#   tests/fuzz/run.sh BUILD_DIR SECONDS PARALLEL [TARGET...]
# Each target starts from its seeds (tests/fuzz/corpus/<target>) and from what
# earlier runs of this build found (BUILD_DIR/fuzz-corpus/<target>); findings
# go to BUILD_DIR/fuzz-findings/<target>/. Fails when any target found one.
set -u
# The programs move into a scratch directory of their own: absolute paths.
build=$(cd "$1" && pwd) seconds=$2 parallel=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$here"/fuzz_*.cpp; do n=$(basename "$f" .cpp); targets+=("${n#fuzz_}"); done
fi

run_one() {
  local t=$1 work="$build/fuzz-corpus/$1" found="$build/fuzz-findings/$1"
  mkdir -p "$work" "$found"
  # Mutated requests must not stay in memory for long: a bound per input,
  # and inputs no larger than a few reads.
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$found/" "$work" "$here/corpus/$t" \
    >"$build/fuzz-$t.log" 2>&1
  local rc=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-$t.log" | grep -o '[0-9]*$')
  if [ $rc -eq 0 ]; then
    echo "fuzz $t: ${runs:-?} runs in ${seconds}s, no finding"
  else
    echo "fuzz $t: FAILED (status $rc), see $build/fuzz-$t.log and $found/"
    grep -m3 -E 'ERROR|runtime error|SUMMARY' "$build/fuzz-$t.log"
  fi
  return $rc
}

status=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
