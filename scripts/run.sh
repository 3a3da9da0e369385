#!/usr/bin/env bash
# Installs what is missing, builds, and starts Tessary Desktop.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
if [[ -x build/tessary-desktop ]]; then
  exec build/tessary-desktop "$@"
fi
# Until the desktop shell is built, the headless command runner answers one JSON request a line.
exec build/tessary-commands "$@"
