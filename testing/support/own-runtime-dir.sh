#!/bin/sh
# Runs a test program with a runtime directory of its own ($XDG_RUNTIME_DIR,
# private, removed afterwards): the armband lock files and whatever else the
# program keeps there are its own, whatever else runs as the same user (a
# second suite, a member's own Movelyn). Its cache folder ($XDG_CACHE_HOME,
# where the armband steps keep a firmware image being written) is in it too,
# so no test writes into the member's own. A program killed by a signal ends
# the script by the same signal, so ctest still names it.
# Usage: own-runtime-dir.sh <program> [arguments...]
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-test-runtime-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
status=0
XDG_RUNTIME_DIR=$dir XDG_CACHE_HOME=$dir/cache "$@" || status=$?
rm -rf "$dir"
trap - EXIT HUP INT TERM
if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then kill -s "$(kill -l "$status")" $$; fi
exit "$status"
