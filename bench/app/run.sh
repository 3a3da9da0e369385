#!/usr/bin/env bash
# Start-up and memory of tessary-desktop beside a bare WebKitGTK window showing the same page.
# Usage: bench/app/run.sh [build folder, default build] [runs, default 7]
# Needs what the application tests need (Xvfb, openbox, dbus, webkit2gtk-driver).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-7}
[[ -x $build/tessary-desktop && -f $build/dist/index.html ]] || { echo "build tessary-desktop in $build first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/bare_window" "$root/bench/app/bare_window.c" \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
TESSARY_BUILD_DIR=$build BARE_WINDOW=$work/bare_window PAGE=$build/dist/index.html RUNS=$runs \
  PYTHONPATH=$root/tests/app dbus-run-session -- python3 "$root/bench/app/bench.py"
