#!/usr/bin/env bash
# Runs one test program against a real, private keyring: a session bus of its own
# (dbus-run-session) with gnome-keyring-daemon unlocked by a throw-away password, HOME and the
# XDG folders in a temporary folder that is removed afterwards.
#
# The bus starts no service by itself: the keyring is the daemon started here, or the one a test
# hands over to with --replace. (With the desktop's service files, a client's call in the moment
# of a hand-over would have the bus start a daemon without the password, and the keyring would
# stay locked.)
set -euo pipefail
if [[ "${1:-}" != "--inside" ]]; then
  root="$(mktemp -d)"
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/home" "$root/run"
  chmod 700 "$root/run"
  cat >"$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$root/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    HOME="$root/home" XDG_RUNTIME_DIR="$root/run" XDG_DATA_HOME="$root/home/.local/share" \
    XDG_CONFIG_HOME="$root/home/.config" XDG_CACHE_HOME="$root/home/.cache" \
    MIRQ_TEST_KEYRING_PASSWORD="mirq-test-$$" \
    dbus-run-session --config-file="$root/bus.conf" -- "$0" --inside "$@"
  exit $?
fi
shift
printf '%s' "$MIRQ_TEST_KEYRING_PASSWORD" |
  gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The test begins once the daemon holds its name on the bus (at most 30 s on a busy machine).
for ((i = 0; ; i++)); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; then
    break
  fi
  if ((i == 300)); then
    echo "$0: gnome-keyring-daemon did not take the Secret Service's name within 30 s" >&2
    exit 1
  fi
  sleep 0.1
done
"$@"
