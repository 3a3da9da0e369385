/*
 * Finds an embedded asset by its request path and unpacks it, checking the unpacked length against
 * the table.
 */
#include "app/desktop/assets.hpp"

#include <algorithm>
#include <zlib.h>

namespace tessary {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
    // The path must match exactly, so one with a query string attached falls back to the page.
    auto found = std::ranges::find(assets, path, &EmbeddedAsset::path);
    if (found == assets.end())
        found = std::ranges::find(assets, page_asset_path, &EmbeddedAsset::path);
    return found == assets.end() ? nullptr : &*found;
}

Result<std::string> inflate_asset(const EmbeddedAsset& asset) {
    std::string bytes(asset.size, '\0');
    // One extra byte of room tells a longer stream apart from one of exactly the stored size.
    bytes.push_back('\0');
    // Goes in as the room available and comes back as the bytes written. For a stored size of 10,
    // an 11-byte stream unpacks but fails the length test, and a 12-byte one fails in uncompress.
    uLongf length = static_cast<uLongf>(bytes.size());
    int status = ::uncompress(reinterpret_cast<Bytef*>(bytes.data()), &length,
                              asset.compressed.data(), static_cast<uLong>(asset.compressed.size()));
    if (status != Z_OK || length != asset.size)
        return fail("The embedded asset " + std::string(asset.path) + " is damaged.");
    bytes.resize(length);
    return bytes;
}

} // namespace tessary
