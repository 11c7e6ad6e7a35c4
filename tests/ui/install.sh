#!/usr/bin/env bash
# Installs the page tests' npm packages, as pinned by package-lock.json, into DIR/node_modules.
# No install script runs and no browser is downloaded: the tests drive Debian's chromium. Does
# nothing when DIR already holds this lock file's install.
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
dir="$1"
mkdir -p "$dir"
if cmp -s "$src/package-lock.json" "$dir/node_modules/.package-lock.json.installed" 2>/dev/null; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dir/"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$dir" --ignore-scripts --no-audit --no-fund \
  --loglevel=error
cp "$src/package-lock.json" "$dir/node_modules/.package-lock.json.installed"
