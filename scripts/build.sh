#!/usr/bin/env bash
# Configures and builds into build/ (or $QV_BUILD_DIR), warnings as errors,
# passing extra CMake arguments through.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${QV_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DQV_WERROR=ON "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
