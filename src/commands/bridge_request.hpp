// One request as the page's bridge sends it: the JSON text {"command": "<name>", "args": {...}}.
// `args` may be missing (an empty object); anything else is refused with a sentence, never thrown.
#pragma once

#include "common/json.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>

namespace tessary {

struct BridgeRequest {
    std::string command;
    Json args;
};

Result<BridgeRequest> parse_bridge_request(std::string_view text);

} // namespace tessary
