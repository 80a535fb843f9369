#!/bin/sh
# autopkgtest-run.sh judges as autopkgtest on a clean testbed: a source tree
# of its own whose debian/tests hold small tests, run against the packages,
# and the verdict of each in the summary. A test sees a library its Depends
# bring and not one they do not; output on stderr fails a test unless it
# allows it; a command from a package outside its Depends is missing (gcc,
# and dpkg-architecture warning without it, as the versions test once did).
#   autopkgtest-runner-test.sh <packages dir> <version>
set -eu
debs=$1 version=$2
here=$(cd "$(dirname "$0")" && pwd)
unshare -m true 2>/dev/null || { echo "SKIP: no private mount namespace here (needs root)"; exit 77; }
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
EOF
script() {  # <name> <body>
  printf '#!/bin/sh\nset -eu\n%s\n' "$2" >"$1"
  chmod +x "$1"
}
script qt-hidden 'ls /usr/lib/*/libQuoveraSDKembedded.so.3 >/dev/null
if ls /usr/lib/*/libQt6Widgets.so.6 2>/dev/null; then echo "Qt is in sight"; exit 1; fi'
script qt-through-movelyn 'ls /usr/lib/*/libQt6Widgets.so.6 >/dev/null'
script warns 'echo "a warning" >&2'
script warns-allowed 'echo "a warning" >&2'
script compiler-unnamed 'gcc --version >/dev/null'
script compiler-named 'gcc --version >/dev/null'
script triplet-without-compiler 'dpkg-architecture -qDEB_HOST_MULTIARCH'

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
VERDICTS
[ "$status" -ne 0 ] || { echo "FAIL: the runner passed failing tests"; bad=1; }
if [ "$bad" -ne 0 ]; then cat "$work/out"; exit 1; fi
cat "$work/summary"
echo "autopkgtest-run.sh: stderr, Depends and the testbed's view judged as on a clean testbed: passed"
