#!/bin/sh
# exports-check.sh on the framework with its symbols file as it is (passes)
# and changed: an entry the library lacks, a plain or C++ export without its
# entry, a C++ entry of another signature (each fails).
#   exports-check-test.sh <library> <symbols file>
set -eu
lib=$1 symbols=$2
here=$(dirname "$0")
work=$(mktemp -d /tmp/qvpkg-exports-test-XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
bad=0
# <sed script, applied to the symbols file> <pass | fail>
while IFS='|' read -r change expected; do
  sed "$change" "$symbols" >"$work/symbols"
  if sh "$here/exports-check.sh" "$lib" "$work/symbols" >"$work/out" 2>&1; then got=pass; else got=fail; fi
  [ "$got" = "$expected" ] || { cat "$work/out"; echo "FAIL: symbols file changed by '$change': $got, not $expected"; bad=1; }
done <<'CASES'
s/^//|pass
/QV_Initialize@Base/a\ QV_NoSuchFunction@Base 3.0.0|fail
/QV_WriteFirmware@Base/d|fail
/ Clone@Base/d|fail
/(c++)"GetQVErrorName/d|fail
s/GetQVErrorName\[abi:cxx11\](unsigned int,/GetQVErrorName[abi:cxx11](int,/|fail
CASES
[ "$bad" -eq 0 ] || exit 1
echo "an export without its entry and an entry without its export both fail: passed"
