// The bundled demo: the `demo` folder of the resource folder served read-only on a loopback port,
// with fixed demo answers for the portal's settings and sign-in calls and refusals for changes.
//
// Invariants: the demo root is canonical, so no file outside it is ever served; at most one demo
// server runs and a live one is reused.
#pragma once

#include "common/result.hpp"
#include "loopback/registries.hpp"
#include "loopback/server.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace tessary {

struct DemoSite {
    std::filesystem::path root; // canonical demo folder
};

void handle_demo_request(int connection, const HttpRequest& request, const DemoSite& site);

// Reuses the live demo server or starts one on the demo folder of the resource folder.
Result<std::string>
start_demo(DemoServers& demos,
           const std::function<Result<std::filesystem::path>()>& resource_folder);

} // namespace tessary
