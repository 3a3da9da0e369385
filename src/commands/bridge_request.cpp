/*
 * Splits a request text into command name, arguments and id, checking the shape before taking
 * anything out. Whether the command exists and its arguments fit is left to dispatch.
 */
#include "commands/bridge_request.hpp"
#include "common/i18n.hpp"

namespace tessary {

Result<BridgeRequest> parse_bridge_request(std::string_view text) {
    auto parsed = parse_bounded_json(text);
    if (!parsed) {
        switch (parsed.error()) {
        case JsonRefusal::too_deep:
            return fail(_(request_too_deep_text.data()));
        case JsonRefusal::too_large:
            return fail(_(request_too_large_text.data()));
        case JsonRefusal::invalid:
            break;
        }
        return fail(_("The request is not valid JSON."));
    }
    Json& request = *parsed;
    if (!request.is_object() || !request.contains("command") || !request["command"].is_string())
        return fail(_("The request must be a JSON object with a string \"command\"."));
    Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
    std::optional<Json> id;
    // An explicit null counts as an id; only a missing key leaves the optional empty.
    if (request.contains("id"))
        id = request["id"];
    return BridgeRequest{request["command"].get<std::string>(), std::move(args), std::move(id)};
}

} // namespace tessary
