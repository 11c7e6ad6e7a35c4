#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main program.
# Until the desktop application exists, that is mirq-hook answering a sample PreToolUse event.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --parallel "$(nproc)"
if [[ -x build/hook/mirq-hook ]]; then
  exec build/hook/mirq-hook PreToolUse < examples/pretooluse.json
fi
echo "Built the core library (build/core/libmirq_core.a); no program of Mirq is built yet." >&2
