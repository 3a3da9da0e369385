// One request as the page's bridge sends it: the JSON text {"command": "<name>", "args": {...}}.
// `args` may be missing (an empty object); anything else is refused with a sentence, never thrown,
// also a request nested deeper or larger than the JSON limits (common/json.hpp).
#pragma once

#include "common/i18n.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessary {

inline constexpr std::string_view request_too_deep_text = N_("The request is too deeply nested.");
inline constexpr std::string_view request_too_large_text = N_("The request is too large.");

struct BridgeRequest {
    std::string command;
    Json args;
    // The request's own "id", any JSON value, when it carried one (the headless runner answers
    // such a request with the same id and may answer later requests first).
    std::optional<Json> id{};
};

Result<BridgeRequest> parse_bridge_request(std::string_view text);

} // namespace tessary
