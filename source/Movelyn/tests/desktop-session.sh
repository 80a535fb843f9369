#!/bin/sh
# Runs a command in a desktop session of its own: a private home and runtime
# directory, a D-Bus session bus with an unlocked keyring (the Secret
# Service), and an X server (Xvfb). MOVELYN_SESSION_NO_X=1 leaves out the X
# server; MOVELYN_SESSION_NO_BUS=1 gives no session bus at all (so no Secret
# Service); MOVELYN_SESSION_WM=1 runs a window manager (twm) on the X server,
# which places new windows itself, as a desktop does; MOVELYN_SESSION_WM=openbox
# runs openbox instead, a window manager of the desktop standards that keeps
# programs from taking the focus from the window the member works in.
# MOVELYN_SESSION_SCREEN sets the X screen (default 1280x1024x24). The
# command's exit status is the script's.
set -eu
# a display of the user's stays reachable from the private home
if [ -z "${XAUTHORITY:-}" ] && [ -n "${HOME:-}" ] && [ -f "$HOME/.Xauthority" ]; then export XAUTHORITY="$HOME/.Xauthority"; fi
base=$(mktemp -d /tmp/movelyn-session-XXXXXX)
. "$(dirname "$0")/own-processes.sh"
xpid=
wmpid=
cleanup() {
  if [ -n "$wmpid" ]; then signal TERM "$wmpid"; wait "$wmpid" 2>/dev/null || true; fi
  if [ -n "$xpid" ]; then signal TERM "$xpid"; wait "$xpid" 2>/dev/null || true; fi
  rm -rf "$base"
}
trap cleanup EXIT INT TERM
# An X server of its own on the first free display; the server itself picks
# and reports it, so sessions started side by side never race for one. It
# never resets: a reset when its last client goes (a test's xprop, say)
# drops a client whose connection it has accepted but not yet set up.
start_x() {
  Xvfb -displayfd 3 -screen 0 "${MOVELYN_SESSION_SCREEN:-1280x1024x24}" -nolisten tcp -noreset 3>"$base/display" >"$base/xvfb.log" 2>&1 &
  xpid=$!
  i=0
  while [ ! -s "$base/display" ] && [ "$i" -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
  if [ ! -s "$base/display" ]; then echo "Xvfb did not start:" >&2; cat "$base/xvfb.log" >&2; exit 1; fi
  DISPLAY=":$(head -n1 "$base/display")"
  export DISPLAY
  unset XAUTHORITY
  case ${MOVELYN_SESSION_WM:-0} in
    1) start_wm ;;
    openbox) start_openbox ;;
  esac
}
# openbox with its default configuration (without a session manager); ready
# once it has managed a window: it names itself on the root as the window
# manager of the desktop standards before it takes the windows that map
# (one it has not taken yet stays unmanaged), so a probe window (xmessage)
# stays mapped until openbox has framed it and set its WM_STATE.
start_openbox() {
  command -v openbox >/dev/null || { echo "openbox is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
  openbox --sm-disable >"$base/openbox.log" 2>&1 &
  wmpid=$!
  i=0
  while own "$wmpid" && [ "$i" -lt 200 ] &&
    ! xprop -root -display "$DISPLAY" _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
    sleep 0.05; i=$((i + 1))
  done
  if own "$wmpid" && [ "$i" -lt 200 ]; then
    # by the clock, as each look takes long itself on a loaded machine; a
    # probe still not managed after 15 s is mapped anew, three times
    for attempt in 1 2 3; do
      xmessage -display "$DISPLAY" -title movelyn-session-probe -geometry +0+0 probe >"$base/probe.log" 2>&1 &
      probe=$!
      until=$(($(date +%s) + 15))
      managed=no
      while own "$wmpid" && own "$probe" && [ "$(date +%s)" -lt "$until" ]; do
        if xprop -display "$DISPLAY" -name movelyn-session-probe WM_STATE 2>/dev/null | grep -q 'window state: Normal'
        then
          managed=yes
          break
        fi
        sleep 0.05
      done
      signal TERM "$probe"
      wait "$probe" 2>/dev/null || true
      if [ "$managed" = yes ]; then return 0; fi
      own "$wmpid" || break
      echo "openbox has not managed the probe window $attempt within 15 s" >&2
    done
    cat "$base/probe.log" >&2
  fi
  echo "openbox did not start:" >&2; cat "$base/openbox.log" >&2; exit 1
}
# twm, placing each window without asking (cascaded from near the top-left,
# never at the origin) and framing it with a title bar; ready once it has
# made its own windows on the root. Xvfb has the "fixed" font only.
start_wm() {
  command -v twm >/dev/null || { echo "twm is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
  : > "$base/twmrc"
  for f in TitleFont ResizeFont MenuFont IconFont IconManagerFont; do echo "$f \"fixed\"" >> "$base/twmrc"; done
  printf 'RandomPlacement\nUsePPosition "on"\nDecorateTransients\nNoGrabServer\n' >> "$base/twmrc"
  for attempt in 1 2 3; do
    LC_ALL=C twm -display "$DISPLAY" -f "$base/twmrc" >"$base/twm.log" 2>&1 &
    wmpid=$!
    i=0
    while own "$wmpid" && [ "$i" -lt 100 ] &&
      ! xwininfo -root -children -display "$DISPLAY" 2>/dev/null | grep -q '^ *[1-9][0-9]* child'; do
      sleep 0.05; i=$((i + 1))
    done
    if own "$wmpid" && [ "$i" -lt 100 ]; then return 0; fi
    signal TERM "$wmpid"
    wait "$wmpid" 2>/dev/null || true
    wmpid=
  done
  echo "twm did not start:" >&2; cat "$base/twm.log" >&2; exit 1
}
mkdir -p "$base/home/.config" "$base/home/.local/share" "$base/home/.cache" "$base/runtime"
chmod 700 "$base/runtime"
export HOME="$base/home" XDG_CONFIG_HOME="$base/home/.config" XDG_DATA_HOME="$base/home/.local/share"
export XDG_CACHE_HOME="$base/home/.cache" XDG_RUNTIME_DIR="$base/runtime"
inner='printf movelyn-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
"$@"'
status=0
if [ "${MOVELYN_SESSION_NO_BUS:-0}" = 1 ]; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$base/no-bus"
  if [ "${MOVELYN_SESSION_NO_X:-0}" != 1 ]; then start_x; fi
  "$@" || status=$?
elif [ "${MOVELYN_SESSION_NO_X:-0}" = 1 ]; then
  dbus-run-session -- sh -c "$inner" sh "$@" || status=$?
else
  start_x
  dbus-run-session -- sh -c "$inner" sh "$@" || status=$?
fi
exit "$status"
