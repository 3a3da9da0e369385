#!/usr/bin/env bash
# Renders the application icon from its SVG source to a square PNG.
# Usage: icons/render.sh SIZE OUTPUT.png   (for example: icons/render.sh 512 page/icon.png)
set -euo pipefail
if [[ $# -ne 2 || ! $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SIZE OUTPUT.png" >&2
  exit 2
fi
size=$1
out=$2
source_svg="$(cd "$(dirname "$0")" && pwd)/tessary.svg"
if ! command -v rsvg-convert >/dev/null; then
  echo "rsvg-convert is missing: install Debian's librsvg2-bin" >&2
  exit 1
fi
mkdir -p "$(dirname "$out")"
rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio --format png --output "$out" "$source_svg"
