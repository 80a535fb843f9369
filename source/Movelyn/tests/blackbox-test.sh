#!/bin/sh
# Runs of the program itself, in a desktop session of its own (see
# desktop-session.sh): setup mode and the scheme registration, a URL on the
# command line, a URL handed to the running instance, the quit signals, and
# starts at the same moment. The program is its test build, whose setup
# marker lies in the session's runtime directory.
# Usage: blackbox-test.sh <movelyn program> <desktop entry id>
set -u
prog=$1
entry_id=$2
marker="$XDG_RUNTIME_DIR/movelyn-setup-mode"
work=$(mktemp -d /tmp/movelyn-blackbox-XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill -KILL "$p" 2>/dev/null; done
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
[ "$handler" = "$entry_id" ] && pass "xdg-mime names $entry_id" || fail "xdg-mime gives '$handler'"
entry="$XDG_DATA_HOME/applications/$entry_id"
grep -qx "MimeType=x-scheme-handler/x-quendra-movelyn;" "$entry" && pass "desktop entry has the scheme" || fail "desktop entry"
grep -q "^Exec=.*/movelyn %u$" "$entry" && pass "desktop entry runs this program" || fail "desktop entry Exec"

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
kill -TERM "$a"; wait "$a"; rc=$?
[ "$rc" -eq 0 ] && pass "SIGTERM quits cleanly" || fail "SIGTERM gave $rc"
[ -L "$marker" ] && [ "$(cat "$work/precious")" = keep ] && pass "link and target kept" || fail "link followed"
rm -f "$marker"
wait_for 5 sh -c "! test -S '$socket'" || fail "socket left behind"

# 4. "YES" in another letter case is no setup mode
movelyn_setup_only=yes "$prog" 2> "$work/lower.log" &
a=$!; pids="$pids $a"
wait_for 20 test -S "$socket" || fail "the instance never listened"
has "$work/lower.log" "installed url handler" && fail "lower-case yes gave setup mode" || pass "lower-case yes is no setup mode"
kill -INT "$a"; wait "$a"; rc=$?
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
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=true %%u\nMimeType=x-scheme-handler/x-quendra-movelyn;\n' \
  > "$XDG_DATA_HOME/applications/other-handler.desktop"
xdg-mime default other-handler.desktop x-scheme-handler/x-quendra-movelyn
[ "$(xdg-mime query default x-scheme-handler/x-quendra-movelyn 2>/dev/null)" = other-handler.desktop ] ||
  fail "could not register another handler"
"$prog" 2> "$work/default-no.log" &
a=$!; pids="$pids $a"
wait_for 20 test -S "$socket" || fail "the instance never listened"
has "$work/default-no.log" "installed url handler" && fail "NO gave setup mode" || pass "NO is no setup mode"
wait_for 20 sh -c '[ "$(xdg-mime query default x-scheme-handler/x-quendra-movelyn 2>/dev/null)" = "$1" ]' sh "$entry_id" &&
  pass "a normal start registers the handler" || fail "a normal start left the handler unregistered"
kill -TERM "$a"; wait "$a"
wait_for 5 sh -c "! test -S '$socket'" || fail "socket left behind"
rm -f "$defaults"

# 5. a URL on the command line, then one handed over by a second start
"$prog" "x-quendra-movelyn://SeCrEt-Tok3n/noWrite" 2> "$work/first.log" &
a=$!; pids="$pids $a"
wait_for 20 has "$work/first.log" "DEBUG MODE: set the noWrite flag" && pass "command-line URL taken" || fail "command-line URL"
wait_for 20 test -S "$socket" || fail "no instance socket"
timeout 20 "$prog" "x-quendra-movelyn://0ther-T0ken/noClear" 2> "$work/second.log"
rc=$?
[ "$rc" -eq 0 ] && pass "second start handed over and ended" || fail "second start gave $rc"
wait_for 20 has "$work/first.log" "DEBUG MODE: set the noClear flag" && pass "running instance got the URL" || fail "URL not forwarded"
has "$work/second.log" "DEBUG MODE" && fail "second start handled the URL itself" || pass "second start made no window"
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
kill -0 "$a" 2>/dev/null && test -S "$socket" && pass "the running instance stays" || fail "the running instance went"
kill -HUP "$a"; wait "$a"; rc=$?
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
    for s in $starts; do kill -0 "${s%%:*}" 2>/dev/null && n=$((n + 1)); done
    [ "$n" -le "$1" ]
  }
  until_time=$(($(date +%s) + 30))
  while ! running 1 && [ "$(date +%s)" -lt "$until_time" ]; do sleep 0.2; done
  running 1 || fail "round $round: more than one start kept running"
  winner=""; ended=0
  for s in $starts; do
    p=${s%%:*}; i=${s#*:}
    if kill -0 "$p" 2>/dev/null; then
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
  for s in $starts; do kill -TERM "${s%%:*}" 2>/dev/null; done
  for s in $starts; do wait "${s%%:*}" 2>/dev/null; done
  wait_for 5 sh -c "! test -e '$socket' && ! test -e '$socket.lock'" || fail "round $round: socket or lock left behind"
done

for f in "$work"/*.log; do
  if grep -qE "SeCrEt-Tok3n|0ther-T0ken|C0ncurr3nt-T0k" "$f"; then fail "a token reached $(basename "$f")"; fi
done
if [ "$(stat -c %a "$XDG_RUNTIME_DIR")" != 700 ]; then fail "runtime dir not private"; fi

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
