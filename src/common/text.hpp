// Text rules shared by the readers: strict UTF-8 validation, lossy decoding for messages from
// child processes, and trimming and splitting at Unicode White_Space characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// Decodes the code point starting at `pos` and advances `pos` past it. nullopt (and `pos`
// unchanged) on an invalid, overlong, surrogate or truncated sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// Replaces each invalid sequence with U+FFFD, the way a lossy decoder does.
std::string utf8_lossy(std::string_view bytes);

bool is_white_space(char32_t code_point); // the Unicode White_Space property

// Trims White_Space characters from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Splits at runs of White_Space characters, ignoring leading and trailing ones.
std::vector<std::string_view> split_white_space(std::string_view text);

} // namespace tessary
