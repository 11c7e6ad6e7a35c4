#!/usr/bin/env bash
# Installs what is missing for the programs and the tests, builds the tests and benchmarks into
# the build folder of scripts/run.sh (what that built is reused), and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-folder.sh
bash scripts/install-deps.sh --tests
mirq_configure ON
cmake --build build --parallel "$mirq_jobs"
ctest --test-dir build --output-on-failure --parallel "$mirq_jobs" --timeout 600
