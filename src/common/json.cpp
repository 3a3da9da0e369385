/*
 * Holds JSON text to limits on size and nesting before the parser sees it, and checks single
 * decoded values by type. parse_bounded_json compares the size first, then scans the brackets once
 * without recursion, and only then parses. The decoders return a copy of an accepted value and
 * word their refusals through describe_json_type.
 */
#include "common/json.hpp"

namespace tessary {

namespace {

// True when `text` opens more than `json_depth_limit` arrays and objects at once. Brackets inside
// strings do not count; the text need not be valid JSON (the parser judges that afterwards).
bool nested_too_deeply(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so \" does not end the string; a backslash at the very
            // end just ends the loop.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The 64th open bracket still passes, the 65th is refused.
            if (++depth > json_depth_limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Stray closing brackets are ignored at depth 0, where the unsigned counter would
            // otherwise wrap round and trip the limit.
            --depth;
        }
    }
    return false;
}

} // namespace

std::expected<Json, JsonRefusal> parse_bounded_json(std::string_view text) {
    if (text.size() > json_size_limit)
        return std::unexpected(JsonRefusal::too_large);
    if (nested_too_deeply(text))
        return std::unexpected(JsonRefusal::too_deep);
    // No callback and no exceptions: a syntax error comes back as a discarded value, which the
    // next check turns into a refusal.
    Json document = Json::parse(text, nullptr, false);
    if (document.is_discarded())
        return std::unexpected(JsonRefusal::invalid);
    return document;
}

std::string describe_json_type(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
        return "string " + value.dump();
    case Json::value_t::array:
        return "a sequence";
    case Json::value_t::object:
        return "a map";
    default:
        return "an unsupported value";
    }
}

Result<Json> decode_text(const Json& value) {
    if (!value.is_string())
        return fail("invalid type: " + describe_json_type(value) + ", expected a string");
    return value;
}

Result<Json> decode_text_list(const Json& value) {
    if (!value.is_array())
        return fail("invalid type: " + describe_json_type(value) + ", expected a sequence");
    // The first wrong item is the one named in the error; an empty array is accepted.
    for (const auto& item : value) {
        if (!item.is_string())
            return fail("invalid type: " + describe_json_type(item) + ", expected a string");
    }
    return value;
}

Result<Json> decode_flag(const Json& value) {
    if (!value.is_boolean())
        return fail("invalid type: " + describe_json_type(value) + ", expected a boolean");
    return value;
}

} // namespace tessary
