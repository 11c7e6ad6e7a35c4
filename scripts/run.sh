#!/usr/bin/env bash
# Installs what the programs need, builds only the programs (not the tests, which scripts/test.sh
# adds to the same build folder), and runs the main program: the desktop application mirq on the
# display in DISPLAY. Without a display it shows the desktop services at work on samples instead,
# in a temporary folder: mirq-testhost masks the prompt of examples/userpromptsubmit.json, and
# mirq-hook answers examples/pretooluse.json.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-folder.sh
bash scripts/install-deps.sh
# A build folder that has the tests already keeps them (test.sh would only switch them back on).
tests=OFF
grep -qx 'MIRQ_BUILD_TESTS:BOOL=ON' build/CMakeCache.txt 2>/dev/null && tests=ON
mirq_configure "$tests"
cmake --build build --target programs --parallel "$mirq_jobs"

if [[ -n "${DISPLAY:-}" ]]; then
  exec build/shell/mirq
fi

echo "No DISPLAY: running the services without windows on two samples instead." >&2
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_DATA_HOME="$tmp/home/.local/share" MIRQ_DATA_DIR="$tmp/data" MIRQ_CONFIG_DIR="$tmp/config"
export MIRQ_CLAUDE_SETTINGS="$tmp/home/.claude/settings.json"
# No keyring here: the vault lives in memory for this one run.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus"

prompt_call="$(python3 -c '
import json, sys
event = json.load(open(sys.argv[1]))
print(json.dumps({"id": 1, "cmd": "mask_text", "args": {"text": event["prompt"]}}))
' examples/userpromptsubmit.json)"
echo "Sample prompt: mirq-testhost, mask_text of the prompt in examples/userpromptsubmit.json:"
printf '%s\n' "$prompt_call" | build/desktop/mirq-testhost | grep '"id":1'
echo "Sample event: mirq-hook PreToolUse < examples/pretooluse.json:"
build/hook/mirq-hook PreToolUse < examples/pretooluse.json
