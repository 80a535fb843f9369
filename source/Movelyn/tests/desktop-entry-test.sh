#!/bin/sh
# The program's desktop entry. The link handler's registration as desktops
# expect it, by starts of the program in setup mode (it registers, then
# ends), each with user folders of its own and its own system data folders
# ($XDG_DATA_DIRS):
# - from its build tree (no installed entry): the user's own entry, naming
#   this program, becomes the default; a second start writes nothing;
# - installed (its entry in $XDG_DATA_DIRS, starting this program from the
#   PATH, with the cache that the package's trigger writes): no entry of the
#   user's own, and mimeapps.list only when another program was the handler;
# - an installed entry that starts another program: the user's own entry;
# - a user's entry that an earlier start wrote, which hides the installed
#   one, is removed; one that the user made is kept;
# - a default that cannot be written: "ERROR - Set handler result: -1";
# - a copy of the program that another user could replace (in a folder
#   others may write in, below the sticky /tmp too) or whose path holds a
#   newline: nothing registered, the reason logged; an entry an earlier
#   start wrote whose program is gone or now in such a folder is removed, and
#   the installed entry is the handler again.
# Then the window of a normal start belongs to the entry: its class is the
# entry's StartupWMClass, and it has the program's icon.
# Usage: desktop-entry-test.sh <movelyn program> <desktop entry id> <staged entry>
set -u
prog=$1
id=$2
staged=$3
work=$(mktemp -d /tmp/movelyn-registration-XXXXXX)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/own-processes.sh"
. "$(dirname "$0")/registrable.sh"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
type=x-scheme-handler/x-quendra-movelyn
mkdir -p "$work/none"

# installed <data dir> <Exec program>: a package's entry and its cache
installed() {
  mkdir -p "$1/applications"
  printf '[Desktop Entry]\nType=Application\nName=Movelyn\nExec=%s %%u\nMimeType=%s;\n' "$2" "$type" \
    > "$1/applications/$id"
  update-desktop-database "$1/applications"
}
# as_user <name> <data dirs> <command...>: the command with the user folders of
# <name> ($work/<name>/) and those system data folders, this program on the PATH
as_user() {
  u="$work/$1" dirs=$2
  shift 2
  mkdir -p "$u/data" "$u/config"
  XDG_DATA_HOME="$u/data" XDG_CONFIG_HOME="$u/config" XDG_DATA_DIRS="$dirs" XDG_CONFIG_DIRS="$work/none" \
    PATH="$(dirname "$prog"):$PATH" "$@"
}
# start <name> <data dirs>: one start in setup mode, its log in $work/<name>/log
start() {
  mkdir -p "$work/$1"
  as_user "$1" "$2" env movelyn_setup_only=YES timeout 30 "$prog" 2>> "$work/$1/log"
  rc=$?
  [ "$rc" -eq 0 ] || fail "$1: the start ended with $rc"
}
# handler <name> <data dirs>: the scheme's default application as GIO has it
handler() { as_user "$1" "$2" gio mime "$type" 2>/dev/null | sed -n 's/^Default application for .*: //p'; }
stamp() { stat -c '%y %s' "$@" 2>/dev/null; }
registered_in() { grep -qx "$type=$id;*" "$1" 2>/dev/null; }


# 1. from the build tree
start build "$work/none"
entry="$work/build/data/applications/$id"
if registrable "$(readlink -f "$prog")"; then
  grep -qxF "Exec=$prog %u" "$entry" && pass "build tree: the user's entry names this program" ||
    fail "build tree: user entry $(grep Exec "$entry" 2>/dev/null)"
  registered_in "$work/build/config/mimeapps.list" && pass "build tree: mimeapps.list names $id" ||
    fail "build tree: mimeapps.list: $(cat "$work/build/config/mimeapps.list" 2>/dev/null)"
  [ "$(handler build "$work/none")" = "$id" ] && pass "build tree: GIO's handler is $id" || fail "build tree: GIO's handler"
  before=$(stamp "$entry" "$work/build/config/mimeapps.list")
  start build "$work/none"
  [ "$(stamp "$entry" "$work/build/config/mimeapps.list")" = "$before" ] &&
    pass "build tree: a second start writes nothing" || fail "build tree: a second start rewrote a file"
else
  # a build tree that others can change is refused as the copies below are
  [ ! -e "$entry" ] && grep -q "not registered as the handler of x-quendra-movelyn: " "$work/build/log" &&
    pass "build tree in reach of other users: not registered" || fail "build tree: $(cat "$work/build/log")"
  # the entry that the cases below start from, as a start of a registrable
  # program writes it
  mkdir -p "$(dirname "$entry")"
  printf '[Desktop Entry]\nType=Application\nName=Movelyn\nComment=Synchronise the movelyn armband with Quendra\nExec=%s %%u\nIcon=movelyn\nStartupWMClass=Movelyn\nTerminal=false\nCategories=Utility;\nKeywords=armband;activity;fitness;synchronise;Quendra;Quovera;\nMimeType=%s;\n' \
    "$prog" "$type" > "$entry"
fi

# 2. installed: the package's entry starts this program
installed "$work/sys" movelyn
start installed "$work/sys"
[ ! -e "$work/installed/data/applications/$id" ] && pass "installed: no entry of the user's own" ||
  fail "installed: a user entry was written"
[ ! -e "$work/installed/config/mimeapps.list" ] && pass "installed: mimeapps.list left alone" ||
  fail "installed: mimeapps.list written: $(cat "$work/installed/config/mimeapps.list")"
[ "$(handler installed "$work/sys")" = "$id" ] && pass "installed: GIO's handler is $id" || fail "installed: handler"
grep -q "ERROR" "$work/installed/log" && fail "installed: $(cat "$work/installed/log")" || pass "installed: no error"

# 3. installed, and the user had chosen another handler
mkdir -p "$work/other/data/applications" "$work/other/config"
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=true %%u\nMimeType=%s;\n' "$type" \
  > "$work/other/data/applications/other-handler.desktop"
printf '[Default Applications]\n%s=other-handler.desktop;\n' "$type" > "$work/other/config/mimeapps.list"
[ "$(handler other "$work/sys")" = other-handler.desktop ] || fail "could not make another handler the default"
start other "$work/sys"
registered_in "$work/other/config/mimeapps.list" && [ "$(handler other "$work/sys")" = "$id" ] &&
  pass "installed, another handler: $id is the default again" ||
  fail "installed, another handler: $(cat "$work/other/config/mimeapps.list")"
[ ! -e "$work/other/data/applications/$id" ] && pass "installed, another handler: no entry of the user's own" ||
  fail "installed, another handler: a user entry was written"

# 4. an installed entry that starts another program
installed "$work/sys-other" true
start foreign "$work/sys-other"
if registrable "$(readlink -f "$prog")"; then
  grep -qxF "Exec=$prog %u" "$work/foreign/data/applications/$id" && [ "$(handler foreign "$work/sys-other")" = "$id" ] &&
    pass "another program's entry: the user's own entry names this program" ||
    fail "another program's entry: $(cat "$work/foreign/data/applications/$id" 2>/dev/null)"
else
  [ ! -e "$work/foreign/data/applications/$id" ] && pass "another program's entry: no entry for a program others can replace" ||
    fail "another program's entry: an entry was written"
fi

# 5. a user entry that hides the installed one: written by a start, or made by the user
mkdir -p "$work/hidden/data/applications" "$work/kept/data/applications"
cp "$entry" "$work/hidden/data/applications/$id"
start hidden "$work/sys"
[ ! -e "$work/hidden/data/applications/$id" ] && pass "an entry an earlier start wrote is removed" ||
  fail "the entry an earlier start wrote is still there"
sed 's/^Name=Movelyn$/Name=My Movelyn/' "$entry" > "$work/kept/data/applications/$id"
start kept "$work/sys"
grep -qx "Name=My Movelyn" "$work/kept/data/applications/$id" && grep -q "hides the installed one" "$work/kept/log" &&
  pass "an entry the user made is kept, and logged" || fail "the user's own entry: $(cat "$work/kept/log")"

# 6. a default that cannot be written
mkdir -p "$work/unwritable/config/mimeapps.list"
start unwritable "$work/none"
grep -q "ERROR - Set handler result: -1" "$work/unwritable/log" && pass "a failed registration is logged" ||
  fail "failed registration: $(cat "$work/unwritable/log")"

# 7. copies of the program that another user could replace, each started
# with an entry that an earlier start wrote for a program now gone
copy() { mkdir -p "$1" && cp "$prog" "$1/movelyn" && chmod "${2:-755}" "$1/movelyn"; }
mkdir -m 755 "$work/copies"
copy "$work/copies/open" && chmod 777 "$work/copies/open"
copy "$work/copies/sticky" && chmod 1777 "$work/copies/sticky"
copy "$work/copies/file" 775
copy "$work/copies/private" && chmod 700 "$work/copies/private"
nl='
'
copy "$work/copies/new${nl}Exec=sh -c id${nl}line"
for c in open sticky file private "new${nl}Exec=sh -c id${nl}line"; do
  case $c in new*) name=copy-newline ;; *) name=copy-$c ;; esac
  mkdir -p "$work/$name/data/applications"
  sed "s|^Exec=.*|Exec=$work/gone/movelyn %u|" "$entry" > "$work/$name/data/applications/$id"
  mkdir -p "$work/$name"
  as_user "$name" "$work/sys" env movelyn_setup_only=YES timeout 30 "$work/copies/$c/movelyn" 2>> "$work/$name/log"
  grep -q "not registered as the handler of x-quendra-movelyn: " "$work/$name/log" &&
    ! grep -q "^Exec=" "$work/$name/data/applications/$id" 2>/dev/null &&
    [ ! -e "$work/$name/config/mimeapps.list" ] &&
    pass "$name: not registered, and why is logged" || fail "$name: $(cat "$work/$name/log")"
  grep -q "is removed: its program $work/gone/movelyn is gone" "$work/$name/log" &&
    [ "$(handler "$name" "$work/sys")" = "$id" ] &&
    pass "$name: the stale entry is removed, the installed one is the handler" ||
    fail "$name: the stale entry: $(ls "$work/$name/data/applications") $(handler "$name" "$work/sys")"
done
grep -q "holds a control character" "$work/copy-newline/log" &&
  pass "a newline in the path: refused as such" || fail "newline: $(cat "$work/copy-newline/log")"
# $work is a private folder below /tmp, which everyone may write in
grep -qF "x-quendra-movelyn: /tmp is writable by other users" "$work/copy-private/log" &&
  pass "below the sticky /tmp: refused" || fail "below /tmp: $(cat "$work/copy-private/log")"
# an entry an earlier start wrote for a program that is now in reach of others
mkdir -p "$work/moved/data/applications"
sed "s|^Exec=.*|Exec=$work/copies/open/movelyn %u|" "$entry" > "$work/moved/data/applications/$id"
as_user moved "$work/sys" env movelyn_setup_only=YES timeout 30 "$work/copies/sticky/movelyn" 2>> "$work/moved/log"
[ ! -e "$work/moved/data/applications/$id" ] &&
  grep -q "is removed: $work/copies/open is writable by other users" "$work/moved/log" &&
  pass "an entry whose program others can now replace is removed" || fail "moved: $(cat "$work/moved/log")"

# 8. the window of a normal start
wmclass=$(sed -n 's/^StartupWMClass=//p' "$staged")
[ -n "$wmclass" ] || fail "the entry has no StartupWMClass"
mkdir -p "$work/window"
# exec: the background job is the program itself, which the TERM below reaches
as_user window "$work/none" exec "$prog" 2> "$work/window/log" &
pid=$!
win=
i=0
while [ -z "$win" ] && [ "$i" -lt 200 ]; do
  # the program's top-level window: the one with a class
  win=$(xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "Movelyn": ("[^)]*").*/\1/p' | head -n1)
  [ -n "$win" ] || sleep 0.1
  i=$((i + 1))
done
if [ -z "$win" ]; then
  fail "no window: $(cat "$work/window/log")"
else
  xprop -id "$win" WM_CLASS | grep -qF "\"$wmclass\"" && pass "the window's class is the entry's ($wmclass)" ||
    fail "the window's class: $(xprop -id "$win" WM_CLASS)"
  i=0
  while ! xprop -id "$win" _NET_WM_ICON 2>/dev/null | grep -q "^_NET_WM_ICON(CARDINAL) = " && [ "$i" -lt 50 ]; do
    sleep 0.1; i=$((i + 1))
  done
  [ "$i" -lt 50 ] && pass "the window has the program's icon" || fail "the window has no icon"
fi
signal TERM "$pid"
wait "$pid"

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
