#!/usr/bin/env bash
# Runs the whole test suite N times (default 10) with `ctest -j16` while 8 busy processes load
# the CPU beside it, and prints each run's failures. The load is started here and ended on exit
# or interrupt. The build folder (default build, or $MIRQ_BUILD_DIR) must be configured; it is
# brought up to date first. Each run's full output is kept in {build}/stress/run-{i}.log.
# Exits 0 when every run passed.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-10}"
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [runs]" >&2
  exit 2
fi
build="${MIRQ_BUILD_DIR:-build}"
if [[ ! -f "$build/CTestTestfile.cmake" ]]; then
  echo "$0: $build is not a configured build folder (run cmake first)" >&2
  exit 2
fi
cmake --build "$build" --parallel 4 >/dev/null

load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${load_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  load_pids=()
}
trap stop_load EXIT
trap 'stop_load; exit 130' INT
trap 'stop_load; exit 143' TERM

for _ in 1 2 3 4 5 6 7 8; do
  # A busy loop in a shell of its own, ended by stop_load; it also ends by itself soon after this
  # script is gone (killed with no chance to clean up).
  bash -c 'while kill -0 "$1" 2>/dev/null; do for ((j = 0; j < 200000; j++)); do :; done; done' \
    busy "$$" &
  load_pids+=("$!")
done

logs="$build/stress"
mkdir -p "$logs"
failed_runs=0
for ((i = 1; i <= runs; i++)); do
  log="$logs/run-$i.log"
  start=$SECONDS
  status=0
  ctest --test-dir "$build" -j16 --timeout 600 --output-on-failure >"$log" 2>&1 || status=$?
  took=$((SECONDS - start))
  summary="$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary (ctest status $status)")"
  echo "run $i/$runs (${took} s, load $(cut -d' ' -f1 /proc/loadavg)): $summary"
  if [[ $status -ne 0 ]]; then
    failed_runs=$((failed_runs + 1))
    # ctest's list of the tests that failed, one a line.
    sed -n '/^The following tests FAILED:/,$p' "$log" | tail -n +2 | grep -E '^\s+[0-9]+ - ' ||
      echo "    (see $log)"
  fi
done
echo "$((runs - failed_runs)) of $runs runs passed; logs in $logs"
[[ $failed_runs -eq 0 ]]
