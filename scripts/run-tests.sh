#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. The tests
# mostly wait on ptys, timers and local peers, so ctest runs four per core.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir "${QV_BUILD_DIR:-build}" --output-on-failure -j "$(( $(nproc) * 4 ))" "$@"
