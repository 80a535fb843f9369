#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs the main job: the
# benchmarks (each prints its ratio to the reference last), the device stack
# against the emulated armband (a batch of command lines through the command
# dispatcher to the serial command library of the armband's model), then
# Movelyn itself: its window walked through one whole synchronisation with
# the emulated armband attached through a umockdev test bed and the local
# stand-ins of the partner and processing services on 127.0.0.1. On the
# user's display ($DISPLAY) it runs there, slowly enough to watch; without
# one it runs under Xvfb and saves a picture of each screen. The armband's
# line is paced at its real rate and holds three days of recorded minutes;
# the walk's time is printed beside the protocol minimum of its traffic.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build=${QV_BUILD_DIR:-build}
shopt -s nullglob
for b in "$build"/stage/bin/bench_*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
echo "== the device stack against the emulated armband"
"$build"/stage/bin/qv-cui-demo

echo "== Movelyn: one synchronisation against the emulated armband and the local services"
session=source/Movelyn/tests/desktop-session.sh
demo="$build"/movelyn-demo/movelyn-demo
if [ -n "${DISPLAY:-}" ]; then
  MOVELYN_SESSION_NO_X=1 sh "$session" umockdev-wrapper "$demo" --paced --days 3 --pause 1200
else
  shots="$PWD/$build/screenshots/main-run"
  rm -rf "$shots"
  sh "$session" umockdev-wrapper "$demo" --paced --days 3 --screenshots "$shots"
fi
