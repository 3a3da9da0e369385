// The two registries of running loopback servers, created empty once per process. Each holds at
// most one server and is guarded by its own lock, which a start command holds for its whole run.
// A start command that leaves by an exception while holding the lock marks its registry
// unusable, so later calls refuse instead of trusting a half-changed record.
#pragma once

#include "loopback/server.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>

namespace tessary {

struct DemoServers {
    std::mutex lock;
    bool poisoned = false; // guarded by `lock`
    std::optional<LoopbackServer> server;
};

struct LocalPortal {
    std::filesystem::path installation; // canonical installation folder the server belongs to
    LoopbackServer server;
};

struct LocalPortals {
    std::mutex lock;
    bool poisoned = false; // guarded by `lock`
    std::optional<LocalPortal> portal;
};

// Holds a registry's lock for one start command and poisons the registry when the holder leaves
// by an exception.
class RegistryGuard {
  public:
    RegistryGuard(std::mutex& lock, bool& poisoned)
        : lock_(lock), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    RegistryGuard(const RegistryGuard&) = delete;
    RegistryGuard& operator=(const RegistryGuard&) = delete;
    ~RegistryGuard() {
        if (std::uncaught_exceptions() > exceptions_)
            poisoned_ = true;
    }
    bool usable() const { return !poisoned_; }

  private:
    std::lock_guard<std::mutex> lock_;
    bool& poisoned_;
    int exceptions_;
};

} // namespace tessary
