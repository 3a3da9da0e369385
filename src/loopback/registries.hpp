// The two registries of running loopback servers, created empty once per process. Each holds at
// most one server and is guarded by its own lock, which a start command holds for its whole run.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "loopback/server.hpp"

namespace tessary {

struct DemoServers {
    std::mutex lock;
    std::optional<LoopbackServer> server;
};

struct LocalPortal {
    std::filesystem::path installation; // canonical installation folder the server belongs to
    LoopbackServer server;
};

struct LocalPortals {
    std::mutex lock;
    std::optional<LocalPortal> portal;
};

} // namespace tessary
