#!/usr/bin/env bash
# CI's fuzz step: builds the fuzz targets in the clang sanitizer build,
# build-asan (.ci/configure-sanitizer.sh; in CI .ci/side-builds.sh has built
# them already), replays every corpus, then fuzzes each target for a short
# time, two at a time. With --build-only it builds and ends.
#   FUZZ_SECONDS  seconds of fuzzing per target (default 20; 0 replays only)
#   FUZZ_JOBS     targets fuzzed at once (default 2)
# An input that runs longer than 10 s counts as a fault (a hang), in the
# replay and in the fuzzing.
# New inputs go to build-asan/fuzz-work/<target>, crashes to
# build-asan/fuzz-artifacts/; any crash fails the step.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-2}
build=build-asan

bash .ci/configure-sanitizer.sh
cmake --build "$build" -j "$(nproc)" --target fuzz_all
[ "${1:-}" != --build-only ] || exit 0

mapfile -t rows < <(grep -v '^#' fuzz/targets.txt | awk 'NF >= 2')
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-work"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

# one target: replay its corpus, then fuzz it
run() {
  local name=$1 corpus=$2
  shift 2
  local bin=$build/fuzz/fuzz_$name work=$build/fuzz-work/$name
  local common=(-close_fd_mask=1 -timeout=10 -artifact_prefix="$build/fuzz-artifacts/$name-" "$@")
  mkdir -p "$work"
  if ! "$bin" "${common[@]}" -runs=0 "fuzz/corpus/$corpus" >"$work.replay.log" 2>&1; then
    echo "fuzz: $name: replaying fuzz/corpus/$corpus failed"; tail -n 40 "$work.replay.log"; return 1
  fi
  if [ "$seconds" -gt 0 ] && ! "$bin" "${common[@]}" -max_total_time="$seconds" "$work" "fuzz/corpus/$corpus" \
      >"$work.log" 2>&1; then
    echo "fuzz: $name: found a fault"; tail -n 60 "$work.log"; return 1
  fi
  if [ "$seconds" -gt 0 ]; then
    echo "fuzz: $name: $(grep -E '^#[0-9]+' "$work.log" | tail -n 1 | cut -c1-100)"
  else
    echo "fuzz: $name: $(grep -E '^Done' "$work.replay.log")"
  fi
}

failed=0
pids=()
for row in "${rows[@]}"; do
  # shellcheck disable=SC2086
  run $row &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit "$failed"
