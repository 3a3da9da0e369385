// Paths as JSON text: UTF-8 paths unchanged, other byte strings as file URIs, and back.
#include "common/lossless_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessary {
namespace {

TEST(LosslessPath, Utf8PathsTravelAsThemselves) {
    for (std::string path : {"/home/ada/notes.txt", "/tmp/first file.txt", "/tmp/\xC3\xBCn\xC3\xAF",
                             "/tmp/50%25 off", "/tmp/file:///x", "/tmp/two\nlines", "relative"}) {
        EXPECT_EQ(lossless_path_text(path), path);
        EXPECT_EQ(path_from_lossless_text(path), path);
    }
}

TEST(LosslessPath, OtherBytesTravelAsFileUris) {
    struct Case {
        std::string path;
        std::string text;
    };
    const Case cases[] = {
        {"/tmp/caf\xE9.txt", "file:///tmp/caf%E9.txt"},
        {"/tmp/\xFF\xFE", "file:///tmp/%FF%FE"},
        // Everything that is not unreserved is escaped, valid UTF-8 beside a bad byte included.
        {"/a b/%#?\xC3\xBC\x80", "file:///a%20b/%25%23%3F%C3%BC%80"},
        {"/x/\xC0\xAF-_.~", "file:///x/%C0%AF-_.~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossless_path_text(c.path), c.text);
        EXPECT_EQ(path_from_lossless_text(c.text), c.path) << c.text;
    }
}

TEST(LosslessPath, EveryByteStringRoundTrips) {
    std::string path = "/";
    for (int byte = 1; byte < 256; ++byte)
        path += static_cast<char>(byte);
    EXPECT_EQ(path_from_lossless_text(lossless_path_text(path)), path);
}

TEST(LosslessPath, TextsThatAreNoEncodedPathStayAsTheyAre) {
    // A malformed or path-changing escape names no file rather than another one; a URI without
    // an absolute path is not this form at all.
    for (std::string text : {"file:///tmp/a%2Fb", "file:///tmp/nul%00", "file:///tmp/bad%G1",
                             "file:///tmp/cut%4", "file://host/a", "file:relative", "file://"}) {
        EXPECT_EQ(path_from_lossless_text(text), text);
    }
    // Any valid escape decodes, so a plain file URI is understood as well.
    EXPECT_EQ(path_from_lossless_text("file:///tmp/first%20file.txt"), "/tmp/first file.txt");
}

} // namespace
} // namespace tessary
