#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: for now the
# runtime's benchmarks (each prints its ratio to the reference last).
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
