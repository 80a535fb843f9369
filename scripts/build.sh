#!/usr/bin/env bash
# Configures and builds into build/ (or $QV_BUILD_DIR), warnings as errors,
# passing extra CMake arguments through.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${QV_BUILD_DIR:-build}
# A new build folder builds with clang unless CC or CXX names a compiler: it
# compiles the test programs in half gcc's time. The package's build
# (pkg_deb_build) compiles the shipped code with gcc, and fails on a warning.
compilers=()
if [ ! -f "$build_dir/CMakeCache.txt" ] && [ -z "${CC:-}${CXX:-}" ] && command -v clang++ >/dev/null; then
  compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
cmake -S . -B "$build_dir" -G Ninja -DQV_WERROR=ON "${compilers[@]}" "$@" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
