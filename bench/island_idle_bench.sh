#!/usr/bin/env bash
# The island's cost while nothing changes: CPU and frames per second folded and idle, hidden and
# open and idle, of the real mirq on a private desktop. Prints figures; asserts nothing.
#   bash bench/island_idle_bench.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" --parallel 4 --target mirq >/dev/null
MIRQ_BIN="$(cd "$build" && pwd)/shell/mirq" exec /usr/bin/python3 bench/island_idle_bench.py
