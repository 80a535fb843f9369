#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. The tests
# mostly wait on ptys, timers and local peers, so ctest runs four per core.
# A step that fails says which one it was and what to do next.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QV_BUILD_DIR:-build}
bash scripts/setup.sh || {
  status=$?
  echo "run-tests.sh: the set-up (scripts/setup.sh) failed with $status: see its lines above" >&2
  exit "$status"
}
bash scripts/build.sh || {
  status=$?
  echo "run-tests.sh: the build failed with $status: the compiler's or CMake's lines above name the cause;" \
    "once mended, run 'bash scripts/run-tests.sh' again (it builds on in $build/)" >&2
  exit "$status"
}
status=0
ctest --test-dir "$build" --output-on-failure -j "$(($(nproc) * 4))" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "run-tests.sh: tests failed (ctest's list above, each with its output); run one again with" \
    "'ctest --test-dir $build -R <name> --output-on-failure'; all of the run's output is in" \
    "$build/Testing/Temporary/LastTest.log" >&2
fi
exit "$status"
