// Looking up and decompressing the page's embedded assets.
#include "app/desktop/assets.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

using tessary::EmbeddedAsset;
using tessary::find_asset;
using tessary::inflate_asset;

std::vector<unsigned char> compress(const std::string& bytes) {
    // compressBound gives the worst case for the buffer; compress2 then overwrites `length` with
    // the bytes written, and the resize below cuts off the rest.
    uLongf length = ::compressBound(static_cast<uLong>(bytes.size()));
    std::vector<unsigned char> packed(length);
    EXPECT_EQ(::compress2(packed.data(), &length, reinterpret_cast<const Bytef*>(bytes.data()),
                          static_cast<uLong>(bytes.size()), 9),
              Z_OK);
    packed.resize(length);
    return packed;
}

// Members are initialized in the order they are declared, so the contents must stay ahead of their
// packed forms, and those ahead of the table.
class EmbeddedAssets : public ::testing::Test {
  protected:
    const std::string page = "<!doctype html><title>Tessary Desktop</title>";
    // 3,008 bytes, mostly NUL, so decompression that stopped at a NUL would fail the comparison.
    const std::string icon = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\0');
    const std::vector<unsigned char> packed_page = compress(page);
    const std::vector<unsigned char> packed_icon = compress(icon);
    const std::vector<EmbeddedAsset> table = {
        {"/index.html", "text/html; charset=utf-8", packed_page, page.size()},
        {"/icon.png", "image/png", packed_icon, icon.size()},
    };
};

TEST_F(EmbeddedAssets, KnownPathsAnswerTheirAssetAndEveryOtherPathThePage) {
    EXPECT_EQ(find_asset(table, "/icon.png")->content_type, "image/png");
    // Near misses count as unknown: a trailing slash, another letter case and a query string all
    // lead to the page.
    for (const char* path : {"/index.html", "/", "", "/missing.css", "/icon.png/", "/ICON.PNG",
                             "/some/unknown/path", "/index.html?x=1"}) {
        const EmbeddedAsset* asset = find_asset(table, path);
        ASSERT_NE(asset, nullptr) << path;
        EXPECT_EQ(asset->path, "/index.html") << path;
    }
    // A table without the page has nothing to fall back on, so the answer is null.
    EXPECT_EQ(find_asset(std::vector<EmbeddedAsset>{table[1]}, "/other"), nullptr);
}

TEST_F(EmbeddedAssets, DecompressToTheOriginalBytes) {
    EXPECT_EQ(inflate_asset(table[0]).value(), page);
    EXPECT_EQ(inflate_asset(table[1]).value(), icon);
}

TEST_F(EmbeddedAssets, DamagedOrMissizedStreamsAreErrors) {
    std::vector<unsigned char> damaged = packed_page;
    damaged[damaged.size() / 2] ^= 0x5a;
    // A zlib stream ends in a four-byte checksum, so this cut removes just that and leaves the
    // compressed data whole.
    std::vector<unsigned char> cut(packed_page.begin(), packed_page.end() - 4);
    // After the two broken streams come an intact one declared a byte too small and a byte too
    // large, and an empty one, which is an error even with a size of 0.
    const std::vector<EmbeddedAsset> bad = {
        {"/index.html", "text/html", damaged, page.size()},
        {"/index.html", "text/html", cut, page.size()},
        {"/index.html", "text/html", packed_page, page.size() - 1},
        {"/index.html", "text/html", packed_page, page.size() + 1},
        {"/index.html", "text/html", {}, 0},
    };
    for (const auto& asset : bad) {
        auto answer = inflate_asset(asset);
        ASSERT_FALSE(answer) << asset.size;
        EXPECT_EQ(answer.error(), "The embedded asset /index.html is damaged.");
    }
}

} // namespace
