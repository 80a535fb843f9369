#!/usr/bin/env bash
# The build that .ci/run makes beside the suite, in build-asan: the
# unit-test programs under AddressSanitizer and UndefinedBehaviorSanitizer
# (the programs of its tests labelled unit, and of the device tests labelled
# sanitize, which run the real device libraries against the emulated armband;
# listed in build-asan/unit-programs) and the fuzz targets, which link the
# same instrumented objects: each source is compiled once for both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash .ci/configure-sanitizer.sh
mapfile -t targets < <(ninja -C build-asan -t targets all | sed -n 's/^\([^:/]*\): .*/\1/p' | sort -u)
ctest --test-dir build-asan -N -L '^(unit|sanitize)$' | awk '/Test +#[0-9]+:/ {print $3}' |
  sort -u | comm -12 - <(printf '%s\n' "${targets[@]}") >build-asan/unit-programs
mapfile -t unit_programs <build-asan/unit-programs
cmake --build build-asan -j "$(nproc)" --target "${unit_programs[@]}" fuzz_all
