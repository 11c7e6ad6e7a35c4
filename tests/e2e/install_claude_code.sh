#!/usr/bin/env bash
# Installs the pinned Claude Code from npm into DIR (its native binary ships in the package; no
# install script needs to run). Does nothing when that version is already there.
set -euo pipefail
dir="$1"
version="$2"
claude="$dir/node_modules/@anthropic-ai/claude-code-linux-x64/claude"
if [[ -x "$claude" ]] && [[ "$("$claude" --version 2>/dev/null)" == "$version"* ]]; then
  exit 0
fi
mkdir -p "$dir"
npm install --prefix "$dir" --no-audit --no-fund --no-save --ignore-scripts --loglevel=error \
  "@anthropic-ai/claude-code@$version"
"$claude" --version
