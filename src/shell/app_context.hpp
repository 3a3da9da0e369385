// Application-wide state handed to command bodies: the two server registries (created empty once
// per process), the window host and the resource folder lookup. Nothing else is kept between
// commands.
#pragma once

#include "common/result.hpp"
#include "loopback/registries.hpp"
#include "shell/window_host.hpp"

#include <filesystem>
#include <functional>

namespace tessary {

struct AppContext {
    DemoServers demo_servers;
    LocalPortals local_portals;
    WindowHost* windows = nullptr;
    std::function<Result<std::filesystem::path>()> resource_folder;
};

} // namespace tessary
