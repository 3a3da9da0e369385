// The page's assets compiled into this executable (generated at build time from the bundled
// page, build/dist/index.html, and its icon).
#pragma once

#include "app/desktop/assets.hpp"

#include <span>

namespace tessary {

std::span<const EmbeddedAsset> embedded_assets();

} // namespace tessary
