#!/bin/sh
# Runs of the program itself, in a desktop session of its own (see
# desktop-session.sh): setup mode and the scheme registration, a URL on the
# command line, a URL handed to the running instance, the quit signals, and
# starts at the same moment. The program is its test build, whose setup
# marker lies in the session's runtime directory. With "activation" last, and
# under a window manager, only that the running window comes forward at a
# hand-over.
# Usage: blackbox-test.sh <movelyn program> <desktop entry id> [activation]
set -u
prog=$1
entry_id=$2
only=${3:-}
marker="$XDG_RUNTIME_DIR/movelyn-setup-mode"
work=$(mktemp -d /tmp/movelyn-blackbox-XXXXXX)
. "$(dirname "$0")/own-processes.sh"
. "$(dirname "$0")/registrable.sh"
pids=""
cleanup() {
  # shellcheck disable=SC2086
  signal KILL $pids
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# resources with a partner endpoint nobody listens on
mkdir -p "$work/res"
cp "$(dirname "$prog")"/*.png "$work/res/" 2>/dev/null
printf '[Server]\nURI=http://127.0.0.1:9/services/APIService\n' > "$work/res/qvserver.conf"
cat > "$work/res/movelyn-config.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>quendra-webservice-url</key><string>http://127.0.0.1:9/svc</string></dict></plist>
PLIST
export MOVELYN_RESOURCE_DIR="$work/res"
socket="$XDG_RUNTIME_DIR/movelyn-instance"

wait_for() {  # wait_for <seconds> <test command...>
  n=$(($1 * 10)); shift
  while [ "$n" -gt 0 ]; do
    if "$@"; then return 0; fi
    sleep 0.1; n=$((n - 1))
  done
  return 1
}
has() { grep -qF -- "$2" "$1"; }
# another program's desktop entry as the scheme's handler
other_handler() {
  printf '[Desktop Entry]\nType=Application\nName=Other\nExec=true %%u\nMimeType=x-scheme-handler/x-quendra-movelyn;\n' \
    > "$XDG_DATA_HOME/applications/other-handler.desktop"
  xdg-mime default other-handler.desktop x-scheme-handler/x-quendra-movelyn
}
# the arguments of process $1 as another process reads them, one a line
arguments() { tr '\0' '\n' < "/proc/$1/cmdline" 2>/dev/null; }

if [ "$only" = activation ]; then
  # a. the window the display says is active, and whether it is one of
  # process $1's
  active() { xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | sed -n 's/.*window id # \(0x[0-9a-fA-F]*\).*/\1/p'; }
  active_of() {
    w=$(active)
    [ -n "$w" ] && [ "$w" != 0x0 ] && xprop -id "$w" _NET_WM_PID 2>/dev/null | grep -q "= $1\$"
  }
  # another window than one of process $1's is active
  other_active() { w=$(active); [ -n "$w" ] && [ "$w" != 0x0 ] && ! active_of "$1"; }
  # the display named by Qt's option alone: the window comes forward there
  env -u DISPLAY "$prog" -display "$DISPLAY" 2> "$work/instance.log" &
  a=$!; pids="$pids $a"
  wait_for 20 test -S "$socket" || fail "the instance never listened"
  wait_for 20 active_of "$a" && pass "the window has the focus once it is on the screen" || fail "the window never had the focus"
  # each time another program's window takes the focus (the member's
  # browser, which openbox focuses as it appears), then a start hands a
  # link over, or asks for the window, with or without its launcher's
  # startup id
  k=0
  for start in "x-quendra-movelyn://Act1v-T0k/noWrite" "" "x-quendra-movelyn:///noClear DESKTOP_STARTUP_ID=movelyn-test-launch"; do
    k=$((k + 1))
    xmessage -geometry 320x120+40+40 "the member's browser" &
    m=$!; pids="$pids $m"
    wait_for 20 other_active "$a" || fail "start $k: the other window did not take the focus"
    link=${start%% *}
    startup=; [ "$link" = "$start" ] || startup=${start#* }
    if [ -n "$startup" ]; then
      env "$startup" timeout 20 "$prog" "$link" 2> "$work/start-$k.log"
    elif [ -n "$link" ]; then
      timeout 20 "$prog" "$link" 2> "$work/start-$k.log"
    else
      timeout 20 "$prog" 2> "$work/start-$k.log"
    fi
    rc=$?
    [ "$rc" -eq 0 ] || fail "start $k handed over with $rc: $(cat "$work/start-$k.log")"
    wait_for 10 active_of "$a" && pass "start $k ('$start'): the window came forward and is the active one" ||
      fail "start $k ('$start'): the active window is $(active), not the program's"
    signal TERM "$m"; wait "$m" 2>/dev/null
  done
  has "$work/instance.log" "Act1v-T0k" && fail "a token reached the log"
  grep -E "could not reach the display|did not tell its time" "$work/instance.log" &&
    fail "the window asked for the focus without the display's time"
  signal TERM "$a"; wait "$a"
  echo "$failures failure(s)"
  [ "$failures" -eq 0 ]
  exit
fi

# 0. --help and --version print and end: no window, no display needed, no
# instance; an unknown option is refused with the usage, also without a
# display; Qt's own options still reach Qt
for opt in --help --version; do
  env -u DISPLAY timeout 10 "$prog" "$opt" > "$work/info.out" 2> "$work/info.err"
  rc=$?
  [ "$rc" -eq 0 ] && [ ! -s "$work/info.err" ] && pass "$opt ends with 0" || fail "$opt ended with $rc: $(cat "$work/info.err")"
  case $opt in
    --help) has "$work/info.out" "Usage: movelyn" && pass "--help prints the usage" || fail "--help output" ;;
    --version) grep -q "^Movelyn [0-9]" "$work/info.out" && pass "--version prints the version" || fail "--version output" ;;
  esac
  [ -S "$socket" ] && fail "$opt started an instance" || pass "$opt started no instance"
done
for display in with without; do
  if [ "$display" = with ]; then
    timeout 20 "$prog" --no-such-option > "$work/badopt.out" 2> "$work/badopt.err"
  else
    env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$prog" --no-such-option > "$work/badopt.out" 2> "$work/badopt.err"
  fi
  rc=$?
  [ "$rc" -eq 2 ] && has "$work/badopt.err" "movelyn: unknown option '--no-such-option'" &&
    has "$work/badopt.err" "Usage: movelyn [LINK]" && [ ! -s "$work/badopt.out" ] &&
    pass "an unknown option $display a display ends with 2 and the usage" ||
    fail "unknown option $display a display gave $rc: $(head -c 300 "$work/badopt.err")"
done
movelyn_setup_only=YES timeout 30 "$prog" -style Fusion --reverse -qwindowtitle -x 2> "$work/qtopts.log"
rc=$?
[ "$rc" -eq 0 ] && pass "Qt's own options pass to Qt" || fail "Qt's own options gave $rc: $(head -c 300 "$work/qtopts.log")"

# 1. setup mode by the environment: register, log, end
rm -f "$marker"
movelyn_setup_only=YES timeout 30 "$prog" 2> "$work/setup.log"
rc=$?
[ "$rc" -eq 0 ] || fail "setup mode ended with $rc"
has "$work/setup.log" "installed url handler for x-quendra-movelyn://" && pass "setup mode logged" || fail "no setup line"
has "$work/setup.log" "error removing state file '$marker'" && pass "missing marker logged" || fail "no marker line"
handler=$(xdg-mime query default x-scheme-handler/x-quendra-movelyn 2>/dev/null)
entry="$XDG_DATA_HOME/applications/$entry_id"
if registrable "$(readlink -f "$prog")"; then
  [ "$handler" = "$entry_id" ] && pass "xdg-mime names $entry_id" || fail "xdg-mime gives '$handler'"
  grep -qx "MimeType=x-scheme-handler/x-quendra-movelyn;" "$entry" && pass "desktop entry has the scheme" || fail "desktop entry"
  grep -q "^Exec=.*/movelyn %u$" "$entry" && pass "desktop entry runs this program" || fail "desktop entry Exec"
else
  # a build that other users can change is no handler (the desktop entry
  # test starts copies of it in such folders)
  [ ! -e "$entry" ] && has "$work/setup.log" "not registered as the handler of x-quendra-movelyn: " &&
    pass "a program others can replace is not registered" || fail "registered a program others can replace"
fi

# 1b. setup mode needs no display: without one it registers (in place of
# another handler) and ends with 0
other_handler
env -u DISPLAY -u WAYLAND_DISPLAY movelyn_setup_only=YES timeout 30 "$prog" 2> "$work/setup-headless.log"
rc=$?
[ "$rc" -eq 0 ] && has "$work/setup-headless.log" "installed url handler for x-quendra-movelyn://" &&
  pass "setup mode without a display ends with 0" || fail "setup mode without a display gave $rc: $(head -c 300 "$work/setup-headless.log")"
if registrable "$(readlink -f "$prog")"; then
  [ "$(xdg-mime query default x-scheme-handler/x-quendra-movelyn 2>/dev/null)" = "$entry_id" ] &&
    pass "setup mode without a display registers the handler" || fail "setup mode without a display did not register"
fi

# 2. the marker file: setup mode, and it is gone afterwards
: > "$marker"
timeout 30 "$prog" 2> "$work/marker.log"
[ $? -eq 0 ] || fail "marker run"
has "$work/marker.log" "installed url handler" && pass "marker gives setup mode" || fail "marker ignored"
[ -e "$marker" ] && fail "marker left behind" || pass "marker removed"

# 3. a link at the marker's place is no marker, and nothing behind it goes
echo keep > "$work/precious"
ln -s "$work/precious" "$marker"
"$prog" 2> "$work/link.log" &
a=$!; pids="$pids $a"
wait_for 20 test -S "$socket" || fail "the instance never listened"
has "$work/link.log" "installed url handler" && fail "a link counted as marker" || pass "a link is no marker"
signal TERM "$a"; wait "$a"; rc=$?
[ "$rc" -eq 0 ] && pass "SIGTERM quits cleanly" || fail "SIGTERM gave $rc"
[ -L "$marker" ] && [ "$(cat "$work/precious")" = keep ] && pass "link and target kept" || fail "link followed"
rm -f "$marker"
wait_for 5 sh -c "! test -S '$socket'" || fail "socket left behind"

# 4. "YES" in another letter case is no setup mode
movelyn_setup_only=yes "$prog" 2> "$work/lower.log" &
a=$!; pids="$pids $a"
wait_for 20 test -S "$socket" || fail "the instance never listened"
has "$work/lower.log" "installed url handler" && fail "lower-case yes gave setup mode" || pass "lower-case yes is no setup mode"
signal INT "$a"; wait "$a"; rc=$?
[ "$rc" -eq 0 ] && pass "SIGINT quits cleanly" || fail "SIGINT gave $rc"
wait_for 5 sh -c "! test -S '$socket'" || fail "socket left behind"

# 4b. the user default: true is setup mode, "NO" is not
defaults="$XDG_CONFIG_HOME/Quendra/Movelyn.conf"
mkdir -p "$(dirname "$defaults")"
printf '[General]\nregister-url-only=true\n' > "$defaults"
timeout 30 "$prog" 2> "$work/default.log"
[ $? -eq 0 ] || fail "user default run"
has "$work/default.log" "installed url handler for x-quendra-movelyn://" && pass "user default gives setup mode" || fail "user default ignored"
printf '[General]\nregister-url-only=NO\n' > "$defaults"
# another handler first, which a normal start replaces
other_handler
[ "$(xdg-mime query default x-scheme-handler/x-quendra-movelyn 2>/dev/null)" = other-handler.desktop ] ||
  fail "could not register another handler"
"$prog" 2> "$work/default-no.log" &
a=$!; pids="$pids $a"
wait_for 20 test -S "$socket" || fail "the instance never listened"
has "$work/default-no.log" "installed url handler" && fail "NO gave setup mode" || pass "NO is no setup mode"
wait_for 20 sh -c '[ "$(xdg-mime query default x-scheme-handler/x-quendra-movelyn 2>/dev/null)" = "$1" ]' sh "$entry_id" &&
  pass "a normal start registers the handler" || fail "a normal start left the handler unregistered"
signal TERM "$a"; wait "$a"
wait_for 5 sh -c "! test -S '$socket'" || fail "socket left behind"
rm -f "$defaults"

# 5. a URL on the command line, then one handed over by a second start; a
# session manager of the desktop is there, which is told nothing
/usr/bin/python3 - "$work/ice" "$work/session-manager-contacted" <<'PY' &
import socket, sys
listener = socket.socket(socket.AF_UNIX)
listener.bind(sys.argv[1])
listener.listen(4)
listener.settimeout(120)
try:
    listener.accept()
    open(sys.argv[2], "w").write("contacted\n")
except OSError:
    pass
PY
sm=$!; pids="$pids $sm"
wait_for 10 test -S "$work/ice" || fail "no session manager stand-in"
SESSION_MANAGER="local/$(uname -n):$work/ice" "$prog" "x-quendra-movelyn://SeCrEt-Tok3n/noWrite" 2> "$work/first.log" &
a=$!; pids="$pids $a"
wait_for 20 has "$work/first.log" "DEBUG MODE: set the noWrite flag" && pass "command-line URL taken" || fail "command-line URL"
# once it has taken the link, another process reads no token in its arguments
if arguments "$a" | grep -q "SeCrEt-Tok3n"; then fail "the token is in /proc/$a/cmdline"
elif arguments "$a" | grep -qx "x-quendra-movelyn://\**/noWrite"; then pass "/proc/PID/cmdline holds the link without its token"
else fail "the link is not in /proc/$a/cmdline: $(arguments "$a")"; fi
wait_for 20 test -S "$socket" || fail "no instance socket"
timeout 20 "$prog" "x-quendra-movelyn://0ther-T0ken/noClear" 2> "$work/second.log"
rc=$?
[ "$rc" -eq 0 ] && pass "second start handed over and ended" || fail "second start gave $rc"
wait_for 20 has "$work/first.log" "DEBUG MODE: set the noClear flag" && pass "running instance got the URL" || fail "URL not forwarded"
has "$work/second.log" "DEBUG MODE" && fail "second start handled the URL itself" || pass "second start made no window"
# a scheme in capitals is the program's too, and a link without "//" keeps
# its token (in the path) out of the log
timeout 20 "$prog" "X-Quendra-Movelyn:WebT0k3n/noWrite" 2> "$work/third.log"
rc=$?
[ "$rc" -eq 0 ] && ! has "$work/third.log" "no x-quendra-movelyn link" && pass "a link with its scheme in capitals is handed over" ||
  fail "the link with its scheme in capitals gave $rc: $(cat "$work/third.log")"
wait_for 20 has "$work/first.log" "Opening URL: X-Quendra-Movelyn ***/noWrite" && pass "the running instance took it" ||
  fail "the link with its scheme in capitals did not arrive"
has "$work/first.log" "WebT0k3n" && fail "the token of a link without // reached the log"
timeout 20 "$prog" 2> /dev/null && pass "a plain second start ends" || fail "plain second start"
# a setup start beside a running instance still registers and ends
movelyn_setup_only=YES timeout 20 "$prog" 2> "$work/setup-beside.log"
[ $? -eq 0 ] || fail "setup start beside an instance"
has "$work/setup-beside.log" "installed url handler for x-quendra-movelyn://" && pass "setup mode beside an instance" || fail "setup start was handed over"
: > "$marker"
timeout 20 "$prog" 2> "$work/marker-beside.log"
has "$work/marker-beside.log" "installed url handler" && pass "marker beside an instance gives setup mode" || fail "marker start was handed over"
[ -e "$marker" ] && fail "marker left behind beside an instance" || pass "marker removed beside an instance"
rm -f "$marker"
own "$a" && test -S "$socket" && pass "the running instance stays" || fail "the running instance went"
[ -e "$work/session-manager-contacted" ] && fail "the program told the session manager its arguments" ||
  pass "no session manager was handed the arguments"
signal TERM "$sm"
# a hand-over the instance has not taken within its 3 s (it is stopped) is
# a failed one, and the link is not used once the instance goes on; the
# waiting start shows no token in its arguments either
signal STOP "$a"
"$prog" "x-quendra-movelyn://St0pped-T0k/link-stopped" 2> "$work/stopped.log" &
b=$!; pids="$pids $b"
hidden_token() { arguments "$b" | grep -qx "x-quendra-movelyn://\**/link-stopped"; }
wait_for 10 hidden_token && pass "a start that waits to hand over shows no token" ||
  fail "the waiting start's arguments: $(arguments "$b")"
wait "$b"; rc=$?
[ "$rc" -eq 1 ] && has "$work/stopped.log" "could not be reached" && pass "a hand-over not taken in time ends with 1" ||
  fail "a hand-over not taken in time gave $rc: $(cat "$work/stopped.log")"
signal CONT "$a"
wait_for 10 has "$work/first.log" "dropped a link of another start that had stopped waiting" &&
  pass "the instance drops the link of a start that stopped waiting" || fail "no line on the late link"
has "$work/first.log" "/link-stopped" && fail "the instance used the link of a failed hand-over" ||
  pass "the link of a failed hand-over is not used"
signal HUP "$a"; wait "$a"; rc=$?
[ "$rc" -eq 0 ] && pass "SIGHUP quits cleanly" || fail "SIGHUP gave $rc"
# 6. ten starts at the same moment, each with a link of its own, three times
# over: one of them stays as the instance (one window), the others hand their
# links to it and end with 0, and every link reaches it
links="01 02 03 04 05 06 07 08 09 10"
all_links() {  # all_links <log>: every link of the round is in the log
  for i in $links; do has "$1" "/link-$i" || return 1; done
}
for round in 1 2 3; do
  mkfifo "$work/go"
  starts=""
  for i in $links; do
    # each waits at the FIFO; the first writer lets them all go
    sh -c 'exec 3< "$1"; exec "$2" "$3"' sh "$work/go" "$prog" "x-quendra-movelyn://C0ncurr3nt-T0k/link-$i" \
      2> "$work/many-$round-$i.log" &
    starts="$starts $!:$i"; pids="$pids $!"
  done
  sleep 0.5
  exec 4> "$work/go"
  exec 4>&-
  rm -f "$work/go"
  running() {
    n=0
    for s in $starts; do own "${s%%:*}" && n=$((n + 1)); done
    [ "$n" -le "$1" ]
  }
  until_time=$(($(date +%s) + 30))
  while ! running 1 && [ "$(date +%s)" -lt "$until_time" ]; do sleep 0.2; done
  running 1 || fail "round $round: more than one start kept running"
  winner=""; ended=0
  for s in $starts; do
    p=${s%%:*}; i=${s#*:}
    if own "$p"; then
      winner="$p:$i"
    else
      wait "$p"; rc=$?
      [ "$rc" -eq 0 ] && ended=$((ended + 1)) || fail "round $round: start $i ended with $rc: $(cat "$work/many-$round-$i.log")"
      has "$work/many-$round-$i.log" "Opening URL" && fail "round $round: start $i handled its link itself"
    fi
  done
  if [ -n "$winner" ] && [ "$ended" -eq 9 ]; then
    pass "round $round: one of ten starts runs, nine handed over and ended"
    log="$work/many-$round-${winner#*:}.log"
    wait_for 30 all_links "$log" && pass "round $round: every link reached the running one" ||
      fail "round $round: links missing in $(cat "$log")"
  else
    fail "round $round: $ended start(s) ended, running: '$winner'"
  fi
  for s in $starts; do signal TERM "${s%%:*}"; done
  for s in $starts; do wait "${s%%:*}" 2>/dev/null; done
  wait_for 5 sh -c "! test -e '$socket' && ! test -e '$socket.lock'" || fail "round $round: socket or lock left behind"
done

for f in "$work"/*.log; do
  if grep -qE "SeCrEt-Tok3n|0ther-T0ken|C0ncurr3nt-T0k|St0pped-T0k" "$f"; then fail "a token reached $(basename "$f")"; fi
done
if [ "$(stat -c %a "$XDG_RUNTIME_DIR")" != 700 ]; then fail "runtime dir not private"; fi

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
