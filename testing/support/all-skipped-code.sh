#!/bin/sh
# Runs a GoogleTest program, showing what it printed. One that passed with
# every test it ran skipped ends with 77, ctest's skip code (SKIP_RETURN_CODE),
# so that ctest counts it as skipped, not passed.
# Usage: all-skipped-code.sh <program> [arguments...]
set -u
out=$(mktemp "${TMPDIR:-/tmp}/qv-test-output-XXXXXX") || exit 1
status=0
"$@" >"$out" 2>&1 || status=$?
cat "$out"
if [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \] 0 tests\.$' "$out" && grep -q '^\[  SKIPPED \] ' "$out"; then
  status=77
fi
rm -f "$out"
exit "$status"
