// The page's assets as compiled into the desktop application: each stored zlib-compressed with its
// path and content type, decompressed when served. Any path that is not in the table is answered
// with the page itself, so a table always holds "/index.html".
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tessary {

struct EmbeddedAsset {
    std::string_view path; // "/index.html"
    std::string_view content_type;
    std::span<const unsigned char> compressed; // zlib stream
    std::size_t size;                          // decompressed size in bytes
};

inline constexpr std::string_view page_asset_path = "/index.html";

// The asset served for a request path; the page for every unknown path. nullptr only when the
// table has no page.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// The asset's bytes; an error when the stored stream is damaged or of another size.
Result<std::string> inflate_asset(const EmbeddedAsset& asset);

} // namespace tessary
