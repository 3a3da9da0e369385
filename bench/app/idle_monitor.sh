#!/usr/bin/env bash
# CPU of an idle import monitor, window shown and minimised (see idle_monitor.py). Goal: at most
# 1 % of a core minimised.
# Usage: bench/app/idle_monitor.sh [build folder, default build] [seconds per measurement, default 60]
# Needs what the application tests need (Xvfb, openbox, dbus, webkit2gtk-driver, xdotool).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[[ -x $build/tessary-desktop ]] || { echo "build tessary-desktop in $build first" >&2; exit 1; }
TESSARY_SOURCE_DIR=$root TESSARY_BUILD_DIR=$build MEASURE_SECONDS=${2:-60} \
  PYTHONPATH=$root/tests/app dbus-run-session -- python3 "$root/bench/app/idle_monitor.py"
