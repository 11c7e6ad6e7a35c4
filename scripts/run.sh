#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main program: the desktop application mirq on
# the display in DISPLAY. Without a display it shows the desktop services at work instead, in a
# temporary folder: mirq-testhost masks the prompt of examples/userpromptsubmit.json, and
# mirq-hook answers examples/pretooluse.json.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --parallel "$(nproc)"

if [[ -n "${DISPLAY:-}" ]]; then
  exec build/shell/mirq
fi

echo "No DISPLAY: running the services without windows instead." >&2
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
echo "mirq-testhost, mask_text of the prompt in examples/userpromptsubmit.json:"
printf '%s\n' "$prompt_call" | build/desktop/mirq-testhost | grep '"id":1'
echo "mirq-hook PreToolUse < examples/pretooluse.json:"
build/hook/mirq-hook PreToolUse < examples/pretooluse.json
