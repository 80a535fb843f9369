#!/bin/sh
# Runs a test program with a runtime directory of its own ($XDG_RUNTIME_DIR,
# private, removed afterwards): the armband lock files and whatever else the
# program keeps there are its own, whatever else runs as the same user (a
# second suite, a member's own Movelyn).
# Usage: own-runtime-dir.sh <program> [arguments...]
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-test-runtime-XXXXXX") || exit 1
trap 'rm -rf "$dir"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
XDG_RUNTIME_DIR=$dir "$@"
