#!/usr/bin/env bash
# Installs the Debian packages that building and running the programs need; with --tests also
# those of the tests, the benchmarks and the fuzz harnesses. Idempotent and quiet when all is there.
#
#   scripts/install-deps.sh [--tests]
set -euo pipefail

tests=0
case "${1:-}" in
  "") ;;
  --tests) tests=1 ;;
  *)
    echo "usage: scripts/install-deps.sh [--tests]" >&2
    exit 2
    ;;
esac

packages=(
  build-essential cmake ninja-build pkg-config
  libboost-json1.81-dev libboost1.81-dev
  libre2-dev libicu-dev libsodium-dev
  libxcb1-dev libcurl4-openssl-dev libssl-dev
  # The system keyring that keeps the vault's key, over the session bus.
  libsecret-1-dev gnome-keyring dbus
  # Certificates of the hosts the gateway and the chat reach.
  ca-certificates
  # PDF text of dropped files.
  libpoppler-glib-dev
  # The pages, bundled by esbuild and compressed with brotli.
  esbuild brotli
  # The desktop application mirq: its windows, web views, tray, shortcuts and embedded pages.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libkeybinder-3.0-dev
  libbrotli-dev
  # Xlib: the island tells the X server's synthetic input (XTEST) from a person's and reads the
  # stacking order over its card; mirq handles a lost display.
  libx11-dev libxi-dev
  # scripts/run.sh reads its sample event with it.
  python3
)
if [[ $tests -eq 1 ]]; then
  packages+=(
    git
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    # gdbus, to look into the tests' private keyring.
    libglib2.0-bin
    # The terminal-tracking tests: a display and a terminal on it.
    xvfb xterm
    chromium  # the browser-extension test: Debian's browser reaching mirq-native-host
    tmux  # Claude Code run interactively, for its permission prompt
    openssl  # the gateway tests' certificate
    # The file tests write their PDFs with cairo and zlib and encrypt one with qpdf.
    libcairo2-dev qpdf zlib1g-dev
    # Its tests drive the real mirq on a private desktop: WebKitWebDriver on its web views, a
    # compositing window manager, keys, clipboard, window properties and root-window grabs; a
    # small GTK program to drag files from.
    webkit2gtk-driver xfwm4 xdotool xclip x11-utils imagemagick
    # Monitor changes on the private desktop (xrandr --setmonitor) for the island's screen check.
    x11-xserver-utils
    python3-pytest python3-selenium python3-dbus python3-xlib python3-gi gir1.2-gtk-3.0
    # The fuzz harnesses (scripts/fuzz.sh): clang with libFuzzer and the sanitizers' runtimes, and
    # llvm-symbolizer for their stacks.
    clang libclang-rt-dev llvm
    # The gateway benchmark's reference: nginx as a plain reverse proxy beside the gateway.
    nginx-light
  )
  # npm installs Claude Code and playwright-core (pinned in tests/ui/package-lock.json) for the
  # tests, and node runs the pages' unit tests and the page tests; a machine with another Node.js
  # keeps its own.
  command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
fi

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
