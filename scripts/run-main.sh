#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the benchmarks
# (each prints its ratio to the reference last), then the device stack
# against the emulated armband (a batch of command lines through the serial
# command libraries, each reply with its code).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
shopt -s nullglob
for b in build/stage/bench/*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
echo "== the device stack against the emulated armband"
build/stage/bin/qv-cui-demo
