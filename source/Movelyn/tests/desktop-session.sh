#!/bin/sh
# Runs a command in a desktop session of its own: a private home and runtime
# directory, a D-Bus session bus with an unlocked keyring (the Secret
# Service), and an X server (Xvfb). MOVELYN_SESSION_NO_X=1 leaves out the X
# server; MOVELYN_SESSION_NO_BUS=1 gives no session bus at all (so no Secret
# Service). The command's exit status is the script's.
set -eu
# a display of the user's stays reachable from the private home
if [ -z "${XAUTHORITY:-}" ] && [ -n "${HOME:-}" ] && [ -f "$HOME/.Xauthority" ]; then export XAUTHORITY="$HOME/.Xauthority"; fi
base=$(mktemp -d /tmp/movelyn-session-XXXXXX)
cleanup() { rm -rf "$base"; }
trap cleanup EXIT INT TERM
mkdir -p "$base/home/.config" "$base/home/.local/share" "$base/home/.cache" "$base/runtime"
chmod 700 "$base/runtime"
export HOME="$base/home" XDG_CONFIG_HOME="$base/home/.config" XDG_DATA_HOME="$base/home/.local/share"
export XDG_CACHE_HOME="$base/home/.cache" XDG_RUNTIME_DIR="$base/runtime"
inner='printf movelyn-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
"$@"'
status=0
if [ "${MOVELYN_SESSION_NO_BUS:-0}" = 1 ]; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$base/no-bus"
  if [ "${MOVELYN_SESSION_NO_X:-0}" = 1 ]; then "$@" || status=$?; else xvfb-run -a -s "-screen 0 1280x1024x24" "$@" || status=$?; fi
elif [ "${MOVELYN_SESSION_NO_X:-0}" = 1 ]; then
  dbus-run-session -- sh -c "$inner" sh "$@" || status=$?
else
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- sh -c "$inner" sh "$@" || status=$?
fi
exit "$status"
