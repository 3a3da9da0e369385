#!/usr/bin/env bash
# How long the main window goes without answering the window manager's ping while each of four
# slow page commands runs (see responsiveness.py). Goal: under 100 ms for every command.
# Usage: bench/app/responsiveness.sh [build folder, default build] [runs, default 3]
# Needs what the application tests need (Xvfb, openbox, dbus, webkit2gtk-driver) and 1 GiB of
# free space in the temporary folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[[ -x $build/tessary-desktop ]] || { echo "build tessary-desktop in $build first" >&2; exit 1; }
TESSARY_SOURCE_DIR=$root TESSARY_BUILD_DIR=$build RUNS=${2:-3} PYTHONPATH=$root/tests/app \
  dbus-run-session -- python3 "$root/bench/app/responsiveness.py"
