#!/usr/bin/env bash
# Renders the page's main screens, light and dark, to docs/screenshots/*.png in headless
# Chromium, with a fake host bridge answering with sample data. Renders the page bundled in
# $TESSARY_BUILD_DIR (default build/), brought up to date first.
set -euo pipefail
cd "$(dirname "$0")/.."
export TESSARY_BUILD_DIR=$(realpath "${TESSARY_BUILD_DIR:-build}")
cmake --build "$TESSARY_BUILD_DIR" --target tessary-page
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
(cd tests/page && { [[ -d node_modules ]] || npm ci --no-audit --no-fund; })
node tests/page/screenshots.mjs docs/screenshots
