#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang (in build-fuzz/) and runs each for SECONDS,
# a few at once, starting from its checked-in corpus. What a run finds is kept in
# build-fuzz/crashes/{harness}/ (add a reproducer to fuzz/corpus/{harness}/ once it is fixed); the
# inputs it learned stay in build-fuzz/corpus/{harness}/ for the next run. Prints each harness's
# executions and run time, and exits 1 when any harness found something.
#
#   scripts/fuzz.sh SECONDS [HARNESS...]
#   MIRQ_FUZZ_JOBS=3 (harnesses at once), MIRQ_FUZZ_BUILD_JOBS=4 (compile jobs)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -lt 1 || ! $1 =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh SECONDS [HARNESS...]" >&2
  exit 2
fi
seconds=$1
shift
jobs=${MIRQ_FUZZ_JOBS:-3}
build=build-fuzz

bash scripts/install-deps.sh --tests
cmake -S . -B "$build" -G Ninja -DMIRQ_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target fuzz_harnesses --parallel "${MIRQ_FUZZ_BUILD_JOBS:-4}"

if [[ $# -gt 0 ]]; then
  harnesses=("$@")
else
  harnesses=()
  for f in fuzz/*_fuzz.cpp; do
    name=$(basename "$f" _fuzz.cpp)
    harnesses+=("$name")
  done
fi

# A leak report is a finding too; symbolized stacks need llvm-symbolizer on the PATH.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export PATH="$PATH:$(ls -d /usr/lib/llvm-*/bin 2>/dev/null | sort -V | tail -1)"

run_one() {
  local name=$1
  local work="$build/corpus/$name" crashes="$build/crashes/$name" logs="$build/logs"
  mkdir -p "$work" "$crashes" "$logs"
  local started=$SECONDS rc=0
  # New inputs go to the working corpus; the checked-in one is only read.
  "$build/fuzz/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$name" >"$logs/$name.log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - started))" >"$logs/$name.end"
}

running=0
for name in "${harnesses[@]}"; do
  if [[ ! -x "$build/fuzz/${name}_fuzz" ]]; then
    echo "no harness $name" >&2
    exit 2
  fi
  run_one "$name" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

found=0
printf '%-16s %12s %8s  %s\n' harness executions seconds result
for name in "${harnesses[@]}"; do
  read -r rc took <"$build/logs/$name.end"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" |
    grep -o '[0-9]*$' || echo '?')
  result=clean
  if [[ $rc -ne 0 ]]; then
    found=1
    artifact=$(grep -o "$build/crashes/$name/[^ ]*" "$build/logs/$name.log" | tail -1 || true)
    result="FOUND (exit $rc): ${artifact:-no input kept} log $build/logs/$name.log"
  fi
  printf '%-16s %12s %8s  %s\n' "$name" "$runs" "$took" "$result"
done
exit $found
