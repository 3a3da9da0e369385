// The page's assets compiled into this executable (generated at build time from dist/).
#pragma once

#include "app/desktop/assets.hpp"

#include <span>

namespace tessary {

std::span<const EmbeddedAsset> embedded_assets();

} // namespace tessary
