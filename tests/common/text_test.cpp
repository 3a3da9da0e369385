/*
 * Pins down how raw bytes become usable text: strict UTF-8 validation, lossy decoding, trimming
 * and splitting at Unicode white space, and the lookup of a key in env-style lines. The tests
 * share no state; each feeds literals to a helper and compares the complete result.
 */
#include "common/env_file.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(Utf8, ValidatesStrictly) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    // The refused sequences are overlong forms, a surrogate, a value above U+10FFFF, a cut-off
    // sequence and a lone continuation byte. The last case passes its length because a plain
    // literal would end at the NUL.
    const Case cases[] = {
        {"plain", true},
        {"\xC3\xBC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC0\xAF", false},
        {"\xE0\x80\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\xC3", false},
        {"\x80", false},
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
    struct Case {
        std::string bytes, expected;
    };
    const std::string r = "\xEF\xBF\xBD";
    // The literals are split after a hex escape because a following "b" would be read as another
    // hex digit.
    const Case cases[] = {
        {"ok", "ok"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r}, // truncated three-byte sequence: one replacement
        {"\xE2\x82"
         "x",
         r + "x"},
        {"\xF0\x9F\x98", r},
        {"\xC0\xAF", r + r},         // overlong lead is never valid
        {"\xED\xA0\x80", r + r + r}, // surrogates are refused at the second byte
        {"\xC3\xBC\xFF\xC3\xBC", "\xC3\xBC" + r + "\xC3\xBC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_lossy(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
}

TEST(WhiteSpace, TrimsAndSplitsAtUnicodeWhiteSpace) {
    EXPECT_EQ(trim_white_space(" \t\r\n\v\f\u00a0\u3000x y\u2029\u0085"), "x y");
    EXPECT_EQ(trim_white_space("\u200bx\u200b"), "\u200bx\u200b"); // zero width space is not
    EXPECT_EQ(trim_white_space("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx"); // nor the byte-order mark
    EXPECT_EQ(trim_white_space("   "), "");
    using Tokens = std::vector<std::string_view>;
    // Neighbouring separators count as one, and those at either end give no empty token.
    EXPECT_EQ(split_white_space("  GET\t/ \u00a0HTTP/1.1\r"), (Tokens{"GET", "/", "HTTP/1.1"}));
    EXPECT_EQ(split_white_space(""), Tokens{});
    EXPECT_EQ(split_white_space("a\u2003b"), (Tokens{"a", "b"}));
}

TEST(EnvFile, VisitsCleanedValuesOfTheKeyInOrder) {
    std::vector<std::string> seen;
    // The line with a space before its equals sign yields nothing, and AB is a different key.
    // Double quotes come off before single ones, so "'3'" gives 3 while ''"5"'' keeps its double
    // quotes. Returning true ends the search, so 6 is not visited.
    find_env_value("A=1\r\n  A = 2\nA=\"'3'\"\nAB=4\n\tA=''\"5\"''\nA=6", "A",
                   [&](std::string_view value) {
                       seen.emplace_back(value);
                       return value == "\"5\"";
                   });
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "3", "\"5\""}));
}

} // namespace
} // namespace tessary
