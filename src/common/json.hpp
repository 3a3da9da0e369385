// The project's JSON type. Objects keep their members in insertion order, so records go out with
// their keys in the documented order and the worker's output passes through unchanged.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tessary {

using Json = nlohmann::ordered_json;

// Limits for JSON that comes from outside the process (the page's requests, the runner's input
// lines, the import worker's answers). The library copies, compares and writes documents
// recursively, so a deep one would exhaust the stack; a huge one would exhaust memory.
inline constexpr std::size_t json_depth_limit = 64;
inline constexpr std::size_t json_size_limit = 16 * 1024 * 1024;

enum class JsonRefusal { invalid, too_deep, too_large };

// Parses `text` after checking it against the limits above, so nothing deeper than
// `json_depth_limit` arrays and objects, nor larger than `json_size_limit` bytes, is ever built.
std::expected<Json, JsonRefusal> parse_bounded_json(std::string_view text);

// Decoders of one present value, shared by the command arguments and the records decoded field
// by field. On a type mismatch the error names what was found and what was expected.
Result<Json> decode_text(const Json& value);      // a JSON string; null and other types refused
Result<Json> decode_text_list(const Json& value); // a JSON array of strings
Result<Json> decode_flag(const Json& value);      // true or false

// Serde-like description of a JSON value's type, for mismatch messages: "null",
// "boolean `true`", "integer `5`", "string \"abc\"", "a sequence", "a map", ...
std::string describe_json_type(const Json& value);

} // namespace tessary
