// The project's JSON type. Objects keep their members in insertion order, so records go out with
// their keys in the documented order and the worker's output passes through unchanged.
#pragma once

#include <nlohmann/json.hpp>

namespace tessary {
using Json = nlohmann::ordered_json;
}
