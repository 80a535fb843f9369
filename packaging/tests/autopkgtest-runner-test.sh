#!/bin/sh
# autopkgtest-run.sh judges as autopkgtest on a clean testbed: a source tree
# of its own whose debian/tests hold small tests, run against the packages,
# and the verdict of each in the summary. A test sees a library its Depends
# bring and not one they do not; output on stderr fails a test unless it
# allows it; a command from a package outside its Depends is missing (gcc,
# and dpkg-architecture warning without it, as the versions test once did).
# A test runs in a chroot whose "/", /run and /dev are no mount points; as
# an ordinary user who owns its AUTOPKGTEST_TMP and home, unless it needs
# root: then as root of a user namespace of its own, who may write to /usr
# and /etc, and what it wrote is gone for the next test and the system; a
# skippable test that ends with 77 is skipped, any other one fails with it.
#   autopkgtest-runner-test.sh <packages dir> <version>
set -eu
debs=$1 version=$2
here=$(cd "$(dirname "$0")" && pwd)
# (as autopkgtest-run.sh, which it runs)
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root, as autopkgtest-run.sh"; exit 77; fi
unshare -m true 2>/dev/null || { echo "SKIP: no private mount namespace here"; exit 77; }
work=$(mktemp -d /tmp/qvpkg-runner-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/src/debian/tests"
cd "$work/src/debian/tests"
cat >control <<'EOF'
Tests: qt-hidden
Depends: libquoverasdkembedded3

Tests: qt-through-movelyn
Depends: movelyn

Tests: warns
Depends: libquoverasdkembedded3

Tests: warns-allowed
Depends: libquoverasdkembedded3
Restrictions: allow-stderr

Tests: compiler-unnamed
Depends: libquoverasdkembedded3

Tests: compiler-named
Depends: libquoverasdkembedded3, gcc

Tests: triplet-without-compiler
Depends: dpkg-dev

Tests: ordinary-user
Depends: libquoverasdkembedded3

Tests: root
Depends: libquoverasdkembedded3
Restrictions: needs-root

Tests: root-writes
Depends: libquoverasdkembedded3
Restrictions: needs-root

Tests: root-writes-gone
Depends: libquoverasdkembedded3
Restrictions: needs-root

Tests: skips
Depends: libquoverasdkembedded3
Restrictions: skippable

Tests: skips-as-root
Depends: libquoverasdkembedded3
Restrictions: needs-root skippable

Tests: skips-unmarked
Depends: libquoverasdkembedded3
EOF
# what the needs-root test writes: a name the system has nowhere
mark=qvpkg-runner-$(basename "$work")
script() {  # <name> <body>
  printf '#!/bin/sh\nset -eu\n%s\n' "$2" >"$1"
  chmod +x "$1"
}
# the testbed as bare as the backend's
bare='
for m in / /run /dev; do
  if awk -v m="$m" '"'"'$5 == m'"'"' /proc/self/mountinfo | grep -q .; then echo "$m is a mount point"; exit 1; fi
done'
script qt-hidden 'ls /usr/lib/*/libQuoveraSDKembedded.so.3 >/dev/null
if ls /usr/lib/*/libQt6Widgets.so.6 2>/dev/null; then echo "Qt is in sight"; exit 1; fi'
script qt-through-movelyn 'ls /usr/lib/*/libQt6Widgets.so.6 >/dev/null'
script warns 'echo "a warning" >&2'
script warns-allowed 'echo "a warning" >&2'
script compiler-unnamed 'gcc --version >/dev/null'
script compiler-named 'gcc --version >/dev/null'
script triplet-without-compiler 'dpkg-architecture -qDEB_HOST_MULTIARCH'
script ordinary-user '[ "$(id -u)" -ne 0 ] && [ "$(id -un)" = "$USER" ] && [ "$(id -g)" -ne 0 ]
[ "$(stat -c %u "$AUTOPKGTEST_TMP")" = "$(id -u)" ] && [ "$(stat -c %u "$HOME")" = "$(id -u)" ]
: >"$AUTOPKGTEST_TMP/written" && : >"$AUTOPKGTEST_ARTIFACTS/written"
if touch /usr/written-by-a-user 2>/dev/null; then echo "an ordinary user wrote to /usr"; exit 1; fi'"$bare"
script root '[ "$(id -u)" -eq 0 ] && [ "$USER" = root ]
if grep -qx " *0 *0 *4294967295" /proc/self/uid_map; then echo "in the system'"'"'s user namespace"; exit 1; fi'"$bare"
script root-writes "echo written >/etc/$mark && echo written >/usr/share/$mark && mkdir /usr/local/$mark"
script root-writes-gone "for f in /etc/$mark /usr/share/$mark /usr/local/$mark; do
  if [ -e \"\$f\" ]; then echo \"\$f of another test is here\"; exit 1; fi
done"
script skips 'exit 77'
script skips-as-root '[ "$(id -u)" -eq 0 ] && exit 77'
script skips-unmarked 'exit 77'

status=0
sh "$here/autopkgtest-run.sh" "$work/src" "$debs" "$version" >"$work/out" 2>&1 || status=$?
sed -n '/^autopkgtest summary$/,$p' "$work/out" >"$work/summary"
bad=0
while read -r name verdict; do
  grep -qE "^$name +$verdict" "$work/summary" || { echo "FAIL: $name is not judged '$verdict'"; bad=1; }
done <<'VERDICTS'
qt-hidden PASS$
qt-through-movelyn PASS$
warns FAIL stderr: a warning$
warns-allowed PASS$
compiler-unnamed FAIL non-zero exit status
compiler-named PASS$
triplet-without-compiler FAIL stderr: .*warning
ordinary-user PASS$
root PASS$
root-writes PASS$
root-writes-gone PASS$
skips SKIP exit status 77 and marked as skippable$
skips-as-root SKIP exit status 77 and marked as skippable$
skips-unmarked FAIL non-zero exit status 77$
VERDICTS
[ "$status" -ne 0 ] || { echo "FAIL: the runner passed failing tests"; bad=1; }
for f in /etc/$mark /usr/share/$mark /usr/local/$mark; do
  [ ! -e "$f" ] || { echo "FAIL: a test wrote the system's $f"; rm -rf "$f"; bad=1; }
done
if [ "$bad" -ne 0 ]; then cat "$work/out"; exit 1; fi
cat "$work/summary"
echo "autopkgtest-run.sh: stderr, Depends and the testbed's view judged as on a clean testbed: passed"
