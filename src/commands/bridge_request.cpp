#include "commands/bridge_request.hpp"

namespace tessary {

Result<BridgeRequest> parse_bridge_request(std::string_view text) {
    Json request = Json::parse(text, nullptr, false);
    if (request.is_discarded())
        return fail("The request is not valid JSON.");
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string())
        return fail("The request must be a JSON object with a string \"command\".");
    Json args = request.contains("args") ? request["args"] : Json::object();
    return BridgeRequest{request["command"].get<std::string>(), std::move(args)};
}

} // namespace tessary
