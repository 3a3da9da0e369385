// The project's JSON type. Objects keep their members in insertion order, so records go out with
// their keys in the documented order and the worker's output passes through unchanged.
#pragma once

#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace tessary {

using Json = nlohmann::ordered_json;

// Decoders of one present value, shared by the command arguments and the records decoded field
// by field. On a type mismatch the error names what was found and what was expected.
Result<Json> decode_text(const Json& value);      // a JSON string; null and other types refused
Result<Json> decode_text_list(const Json& value); // a JSON array of strings
Result<Json> decode_flag(const Json& value);      // true or false

// Serde-like description of a JSON value's type, for mismatch messages: "null",
// "boolean `true`", "integer `5`", "string \"abc\"", "a sequence", "a map", ...
std::string describe_json_type(const Json& value);

} // namespace tessary
