#!/bin/sh
# The autopkgtests of debian/tests/control, judged as autopkgtest judges
# them on a clean testbed: each from a copy of the source tree, in a clean
# environment with AUTOPKGTEST_TMP and AUTOPKGTEST_ARTIFACTS; a test fails
# on a non-zero status, and on any output to stderr unless it has
# allow-stderr. Each test sees what a minimal testbed (mmdebstrap's minbase)
# with its Depends installed would show: in a private mount namespace the
# packages that deb-build.sh made are laid over the system's /usr and /etc,
# and the files under /usr of every installed package that is neither in
# the minimal set nor among the test's Depends and theirs are hidden
# (testbed-view.py), so a command, library or header that a test uses
# without naming it in its Depends is missing there, as on the testbed. The
# system stays as it is. Every package the tests depend on must be installed
# here (scripts/setup.sh). As on autopkgtest's unshare backend the test
# runs in a chroot whose "/", /run, /tmp and /dev are no mount points, with
# a /run and /tmp of its own (chroot-testbed.sh). A test with needs-root
# runs as root of a user namespace of its own (as on the backend, whose
# testbed is a user namespace's; root's, so that it owns the system's
# files), and may write to /usr and /etc: its writes land in a layer of its
# own that goes with it. Every other test runs as an ordinary user of the
# testbed (made for the run, in the view's /etc/passwd only), who owns its
# AUTOPKGTEST_TMP, home and artifacts; a test that ends with 77 and is
# skippable is skipped. Runs every test, then prints autopkgtest's summary.
# Ends with 1 when a test failed, else with 77 when one was skipped, and
# with 77 as an ordinary user or where no private mount namespace can be made.
#   autopkgtest-run.sh <source dir> <packages dir> <version>
set -eu
src=$1 debs=$2 version=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root: each test's testbed lays the packages over the system's /usr and /etc, hides the other" \
    "packages' files there (whiteouts and trusted overlay attributes, root's alone), and runs the test as root" \
    "of a namespace that owns the system's files or as a second user"
  exit 77
fi
unshare -m true 2>/dev/null || { echo "SKIP: no private mount namespace here"; exit 77; }
work=$(mktemp -d /tmp/qvpkg-autopkgtest-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
# the testbed user reaches the source copy and its own folders
chmod 0755 "$work"

arch=$(dpkg --print-architecture)
set --
for p in libquoverasdkembedded3 libquoverasdkembedded-dev movelyn; do
  deb="$debs/${p}_${version}_$arch.deb"
  [ -f "$deb" ] || fail "no $(basename "$deb")"
  dpkg-deb -x "$deb" "$work/root"
  set -- "$@" --deb "$deb"
done
mkdir -p "$work/root/usr" "$work/root/etc"
sh "$here/copy-source.sh" "$src" "$work/source"

# the testbed's ordinary user: a name and an id (user and group) that this
# system does not have, added to copies of its passwd and group that lie
# over /etc in the view
user=qvpkg-tester
uid=$(awk -F: 'FNR == NR { taken[$3] = 1; next } { taken[$3] = 1 }
               END { for (i = 59999; i >= 2000; i--) if (!(i in taken)) { print i; exit } }' /etc/passwd /etc/group)
[ -n "$uid" ] || fail "no free user id"
! getent passwd "$user" >/dev/null || fail "this system has a user $user"
mkdir "$work/etc-user"
cp /etc/passwd /etc/group "$work/etc-user/"
echo "$user:x:$uid:$uid:autopkgtest user:/nonexistent:/bin/sh" >>"$work/etc-user/passwd"
echo "$user:x:$uid:" >>"$work/etc-user/group"

# one line per test: <name> <restrictions, comma-separated> <depends>
awk '
  function flush() { if (tests != "") { n = split(tests, t, /[ ,]+/); for (i = 1; i <= n; i++) if (t[i] != "")
                       print t[i] "\t" (restr == "" ? "-" : restr) "\t" (deps == "" ? "@" : deps) }
                     else if (command) { print "Test-Command is not run here" > "/dev/stderr"; bad = 1 }
                     tests = restr = deps = ""; field = ""; command = 0 }
  /^#/ { next }
  /^[ \t]*$/ { flush(); next }
  /^[^ \t]/ { field = tolower($0); sub(/:.*/, "", field); sub(/^[^:]*:[ \t]*/, "") }
  { v = $0; gsub(/^[ \t]+|[ \t]+$/, "", v)
    if (field == "tests") tests = tests " " v
    else if (field == "test-command") command = 1
    else if (field == "restrictions") restr = restr " " v
    else if (field == "depends") deps = deps (deps == "" ? "" : ", ") v }
  END { flush(); exit bad }
' "$src/debian/tests/control" | sed 's/\t */\t/g; s/  */ /g; s/, *,/,/g' >"$work/tests" ||
  fail "debian/tests/control"
[ -s "$work/tests" ] || fail "no test in debian/tests/control"

# <restrictions, separated by commas or spaces> <restriction>: whether it is among them
has() { echo ",$1," | tr ' ' ',' | grep -q ",$2,"; }

tab=$(printf '\t')
count=0 failed=0 skipped=0
: >"$work/summary"
while IFS="$tab" read -r name restrictions depends; do
  count=$((count + 1))
  tmp="$work/tmp-$name" view="$work/view-$name"
  mkdir "$tmp" "$tmp/home" "$work/artifacts-$name" "$view"
  echo "autopkgtest $name: Depends: $depends"
  if has "$restrictions" needs-root; then
    testbed=--root-user-namespace as="" who=root
  else
    testbed='' as="setpriv --reuid=$uid --regid=$uid --clear-groups" who=$user
    chown -R "$uid:$uid" "$tmp" "$work/artifacts-$name"
  fi
  status=0
  # shellcheck disable=SC2016
  unshare -m sh -c '
      view=$1 root=$2 source=$3 tmp=$4 artifacts=$5 name=$6 depends=$7 view_py=$8 etc_user=$9 \
        chroot_sh=${10} testbed=${11} as=${12} who=${13} work=${14}; shift 14
      mount -t tmpfs qvpkg-view "$view" &&
      /usr/bin/python3 "$view_py" "$@" --depends "$depends" --whiteouts "$view" >"$tmp/view.log" &&
      mkdir -p "$view/upper/usr" "$view/upper/etc" "$view/work/usr" "$view/work/etc" &&
      mount -t overlay qvpkg -o "lowerdir=$view/usr:$root/usr:/usr,upperdir=$view/upper/usr,workdir=$view/work/usr" /usr &&
      mount -t overlay qvpkg -o "lowerdir=$etc_user:$root/etc:/etc,upperdir=$view/upper/etc,workdir=$view/work/etc" /etc ||
        exit 1
      : >"$tmp/.testbed" && cd "$source" &&
      exec sh "$chroot_sh" $testbed --keep "$work" $as env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME="$tmp/home" USER="$who" LOGNAME="$who" LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        AUTOPKGTEST_TMP="$tmp" AUTOPKGTEST_ARTIFACTS="$artifacts" "debian/tests/$name"' \
    sh "$view" "$work/root" "$work/source" "$tmp" "$work/artifacts-$name" "$name" "$depends" \
    "$here/testbed-view.py" "$work/etc-user" "$here/chroot-testbed.sh" "$testbed" "$as" "$who" "$work" "$@" \
    >"$work/$name.out" 2>"$work/$name.err" || status=$?
  [ ! -f "$tmp/view.log" ] || sed 's/^/  /' "$tmp/view.log"
  sed "s/^/  $name: /" "$work/$name.out"
  if [ -s "$work/$name.err" ]; then echo "  $name: stderr:"; sed "s/^/  $name: /" "$work/$name.err"; fi
  if [ ! -e "$tmp/.testbed" ]; then
    result="FAIL the testbed could not be made"
  elif [ "$status" -eq 77 ] && has "$restrictions" skippable; then
    result="SKIP exit status 77 and marked as skippable"
  elif [ "$status" -ne 0 ]; then
    result="FAIL non-zero exit status $status"
  elif [ -s "$work/$name.err" ] && ! has "$restrictions" allow-stderr; then
    result="FAIL stderr: $(head -n 1 "$work/$name.err")"
  else
    result=PASS
  fi
  case $result in
    PASS) ;;
    SKIP*) skipped=$((skipped + 1)) ;;
    *) failed=$((failed + 1)) ;;
  esac
  printf '%-20s %s\n' "$name" "$result" >>"$work/summary"
done <"$work/tests"
echo "autopkgtest summary"
cat "$work/summary"
[ "$failed" -eq 0 ] || fail "$failed of $count autopkgtests against the packages"
[ "$skipped" -eq 0 ] || { echo "SKIP: $skipped of $count autopkgtests against the packages"; exit 77; }
echo "$count autopkgtests against the packages: passed"
