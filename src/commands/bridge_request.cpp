#include "commands/bridge_request.hpp"

namespace tessary {

Result<BridgeRequest> parse_bridge_request(std::string_view text) {
    auto parsed = parse_bounded_json(text);
    if (!parsed) {
        switch (parsed.error()) {
        case JsonRefusal::too_deep:
            return fail(std::string(request_too_deep_text));
        case JsonRefusal::too_large:
            return fail(std::string(request_too_large_text));
        case JsonRefusal::invalid:
            break;
        }
        return fail("The request is not valid JSON.");
    }
    Json& request = *parsed;
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string())
        return fail("The request must be a JSON object with a string \"command\".");
    Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
    std::optional<Json> id;
    if (request.contains("id"))
        id = request["id"];
    return BridgeRequest{request["command"].get<std::string>(), std::move(args), std::move(id)};
}

} // namespace tessary
