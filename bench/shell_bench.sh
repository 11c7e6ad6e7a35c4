#!/usr/bin/env bash
# The desktop application's benchmark: the start to the island's first frame, Ctrl+Alt+M to a
# masked clipboard, and the island thread's CPU while the island is open (pointer still, then
# moved 100 times a second), on a private desktop. Prints figures; asserts nothing.
#   bash bench/shell_bench.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" --parallel 4 --target mirq >/dev/null
MIRQ_BIN="$(cd "$build" && pwd)/shell/mirq" exec /usr/bin/python3 bench/shell_bench.py
