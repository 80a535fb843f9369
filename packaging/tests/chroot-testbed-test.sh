#!/bin/sh
# chroot-testbed.sh keeps a test's source and build folders in sight
# wherever they lie: under /tmp (bound into the testbed's own /tmp, a folder
# closed to others on the way too), under /var/tmp, in a path with spaces;
# and the testbed stays as bare as the backend's: "/", /run, /tmp and /dev
# no mount points, /run empty, nothing else of the system's /tmp there, and
# root of an unprivileged user's user namespace. As root every kind of
# namespace is tried, and a folder closed to the unprivileged user is a
# skip that names it; as an ordinary user the namespace of one's own.
# Skips (77) where no user namespace can be made.
#   chroot-testbed-test.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
testbed="$here/chroot-testbed.sh"
unshare -U -r -m true 2>/dev/null || { echo "SKIP: no user namespace of one's own here (unshare -U -r -m)"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
made=
trap 'for d in $made; do rm -rf "$d"; done' EXIT INT TERM
# the places: a folder that mktemp made (closed to others) under /tmp, and
# one opened to others under /var/tmp
tmp=$(mktemp -d /tmp/qvpkg-testbed-test-XXXXXX) var=$(mktemp -d /var/tmp/qvpkg-testbed-test-XXXXXX)
made="$tmp $var"
chmod 0755 "$var"

# what the test sees: <expected folder> <data file> <user namespace: none, unprivileged or root's> <hidden file>
cat >"$tmp/probe.sh" <<'EOF'
set -eu
want=$1 data=$2 userns=$3 hidden=$4
bad() { echo "in the testbed: $*"; exit 1; }
[ "$(pwd -P)" = "$want" ] || bad "the current folder is $(pwd -P), not $want"
[ "$(cat "$data")" = kept ] || bad "$data not read"
[ ! -e "$hidden" ] || bad "$hidden of the system's /tmp is in sight"
for m in / /run /tmp /dev; do
  if awk -v m="$m" '$5 == m { found = 1 } END { exit !found }' /proc/self/mountinfo; then bad "$m is a mount point"; fi
done
[ -z "$(ls -A /run)" ] || bad "/run is not empty: $(ls -A /run)"
[ "$(stat -c %a /tmp)" = 1777 ] || bad "/tmp is not open to all with its sticky bit"
: >/tmp/written && echo x >/dev/null || bad "/tmp or /dev/null cannot be written"
[ "$(id -u)" -eq 0 ] || bad "not root"
map=$(awk '{ print $1, $2, $3 }' /proc/self/uid_map)
case $userns:$map in
  none:"0 0 4294967295" | root:"0 0 1") ;;
  unprivileged:"0 0 "* | none:* | root:*) bad "user ids mapped as $map, not as in $userns user namespace" ;;
  unprivileged:"0 "*" 1") ;;
  *) bad "user ids mapped as $map" ;;
esac
echo "testbed: in $want, $userns user namespace"
EOF

# <base> <layout name>: a source folder and a build folder whose test
# folder the test runs in
layout() {
  mkdir -p "$1/$2/the source" "$1/$2/build folder/packaging/tests"
  cp "$tmp/probe.sh" "$1/$2/the source/probe.sh"
  echo kept >"$1/$2/build folder/data"
  chmod -R go+rX "$1/$2"
}
: >"$tmp/hidden"
if [ "$(id -u)" -eq 0 ]; then set -- "none:" "unprivileged:--user-namespace" "root:--root-user-namespace"
else set -- "unprivileged:--user-namespace"; fi
count=0
for base in "$tmp" "$var"; do
  for name in plain "with spaces, too"; do
    layout "$base" "$name"
    tree="$base/$name"
    for kind; do
      userns=${kind%%:*} option=${kind#*:}
      # shellcheck disable=SC2086
      out=$(cd "$tree/build folder/packaging/tests" &&
            sh "$testbed" $option --keep "$tree/the source" --keep "$tree/build folder" \
              sh "$tree/the source/probe.sh" "$tree/build folder/packaging/tests" "$tree/build folder/data" \
              "$userns" "$tmp/hidden" 2>&1) || fail "$tree with ${option:-no option}: $out"
      count=$((count + 1))
    done
  done
done
echo "$count runs: the folders kept under /tmp and /var/tmp, with spaces too, in a bare testbed"

# the system's /tmp itself would leave the testbed none of its own
if out=$(sh "$testbed" ${option} --keep /tmp true 2>&1); then fail "/tmp kept whole"; fi
echo "$out" | grep -q "would be the system's" || fail "keeping /tmp: $out"
# as root, the unprivileged user cannot enter a folder closed to others
# outside /tmp: the test is skipped, and says which folder
if [ "$(id -u)" -eq 0 ]; then
  mkdir -p "$var/closed/inside"
  chmod 0700 "$var/closed"
  status=0
  out=$(cd "$var/closed/inside" && sh "$testbed" --user-namespace true 2>&1) || status=$?
  [ "$status" -eq 77 ] && echo "$out" | grep -q "^SKIP: the testbed's user (nobody outside it) cannot enter $var/closed/inside" ||
    fail "a folder closed to nobody: status $status, $out"
  echo "a folder closed to the unprivileged user: skipped, named"
fi
echo "chroot-testbed.sh: passed"
