#!/usr/bin/env bash
# Runs one test program against a real, private keyring: a session bus of its own
# (dbus-run-session) with gnome-keyring-daemon unlocked by a throw-away password, HOME and the
# XDG folders in a temporary folder that is removed afterwards.
set -euo pipefail
if [[ "${1:-}" != "--inside" ]]; then
  root="$(mktemp -d)"
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/home" "$root/run"
  chmod 700 "$root/run"
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    HOME="$root/home" XDG_RUNTIME_DIR="$root/run" XDG_DATA_HOME="$root/home/.local/share" \
    XDG_CONFIG_HOME="$root/home/.config" XDG_CACHE_HOME="$root/home/.cache" \
    MIRQ_TEST_KEYRING_PASSWORD="mirq-test-$$" \
    dbus-run-session -- "$0" --inside "$@"
  exit $?
fi
shift
printf '%s' "$MIRQ_TEST_KEYRING_PASSWORD" |
  gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
