#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent and quiet when all is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libboost-json1.81-dev libboost1.81-dev
  libre2-dev libicu-dev libsodium-dev
  libsecret-1-dev gnome-keyring dbus libglib2.0-bin
  libxcb1-dev libcurl4-openssl-dev libssl-dev
  # The terminal-tracking tests: a display and a terminal on it.
  xvfb xterm
  chromium  # the browser-extension test: Debian's browser reaching mirq-native-host
  tmux  # Claude Code run interactively, for its permission prompt
  ca-certificates openssl
  # PDF text of dropped files; the file tests write their PDFs with cairo and encrypt with qpdf.
  libpoppler-glib-dev libcairo2-dev qpdf
  python3
  # The pages: bundled by esbuild, their sizes measured with brotli; node runs the bundle's unit
  # tests and the page tests (playwright-core from npm, pinned in tests/ui/package-lock.json).
  esbuild brotli
  # The desktop application mirq: its windows, web views, tray, shortcuts and embedded pages.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  libbrotli-dev
  # Its tests drive the real mirq on a private desktop: WebKitWebDriver on its web views, a
  # compositing window manager, keys, clipboard, window properties and root-window grabs.
  webkit2gtk-driver xfwm4 xdotool xclip x11-utils imagemagick
  python3-pytest python3-selenium python3-dbus python3-xlib python3-gi
  # The fuzz harnesses (scripts/fuzz.sh): clang with libFuzzer and the sanitizers' runtimes, and
  # llvm-symbolizer for their stacks.
  clang libclang-rt-dev llvm
  # The gateway benchmark's reference: nginx as a plain reverse proxy beside the gateway.
  nginx-light
)
# npm installs Claude Code and playwright-core for the tests and node runs the page tests; a
# machine with another Node.js keeps its own.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
