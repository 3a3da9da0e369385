#include "common/json.hpp"

namespace tessary {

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
