#!/usr/bin/env bash
# Configures build-asan: clang with AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer's coverage instrumentation (QV_SANITIZE), one build for the
# unit-test programs under the sanitizers and for the fuzz targets (fuzz_all),
# which link the same objects. .ci/side-builds.sh and fuzz/run-ci.sh both
# configure it here, so that neither changes the other's settings.
set -euo pipefail
cd "$(dirname "$0")/.."
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF -DQV_WERROR=ON >/dev/null
