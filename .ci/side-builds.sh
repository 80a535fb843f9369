#!/usr/bin/env bash
# The builds that .ci/run makes beside the suite: the unit-test programs
# under AddressSanitizer and UndefinedBehaviorSanitizer in build-asan (the
# programs of its tests labelled unit, listed in build-asan/unit-programs,
# and nothing else), then the fuzz targets in build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF -DQV_WERROR=ON >/dev/null
mapfile -t targets < <(ninja -C build-asan -t targets all | sed -n 's/^\([^:/]*\): .*/\1/p' | sort -u)
ctest --test-dir build-asan -N -L unit | awk '/Test +#[0-9]+:/ {print $3}' |
  sort -u | comm -12 - <(printf '%s\n' "${targets[@]}") >build-asan/unit-programs
mapfile -t unit_programs <build-asan/unit-programs
cmake --build build-asan -j "$(nproc)" --target "${unit_programs[@]}"
bash fuzz/run-ci.sh --build-only
