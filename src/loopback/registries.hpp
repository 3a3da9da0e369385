// The two registries of running loopback servers, created empty once per process, and the one
// flow both start commands run on them. Each registry holds at most one server and is guarded by
// its own lock, which a start command holds for its whole run. A start command that leaves by an
// exception while holding the lock marks its registry unusable, so later calls refuse instead of
// trusting a half-changed record.
#pragma once

#include "common/result.hpp"
#include "loopback/server.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessary {

// At most one running server, with the key of what it serves.
template <typename Key> struct ServerRegistry {
    struct Entry {
        Key key;
        LoopbackServer server;
    };
    std::mutex lock;
    bool poisoned = false; // guarded by `lock`
    std::optional<Entry> entry;
};

// The demo serves one folder, so any live demo server is the one asked for.
using DemoServers = ServerRegistry<std::monostate>;
// A local portal is keyed by the canonical installation folder it serves.
using LocalPortals = ServerRegistry<std::filesystem::path>;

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

// How a registry's server is named: its thread's name, and the words its failure texts use for
// it ("local demo" gives "Could not start the local demo: …").
struct ServerNames {
    std::string_view thread;
    std::string_view words;
};

// The failure texts of the shared flow.
std::string unusable_registry_text(const ServerNames& names);
std::string start_failure_text(const ServerNames& names, const StartFailure& failure);

// The flow both start commands share, under the registry's lock for its whole run: a live server
// with the same key is reused; otherwise the old one is stopped first, so a failed start leaves
// none running; `prepare` then yields the site's request handler (or the command's failure), and
// a server started on it is kept and its URL answered.
template <typename Key>
Result<std::string> start_or_reuse_server(ServerRegistry<Key>& registry, const Key& key,
                                          const ServerNames& names,
                                          const std::function<Result<RequestHandler>()>& prepare) {
    RegistryGuard guard(registry.lock, registry.poisoned);
    if (!guard.usable())
        return fail(unusable_registry_text(names));
    if (registry.entry && registry.entry->key == key && registry.entry->server.running->load())
        return registry.entry->server.url;
    registry.entry.reset();

    auto handler = prepare();
    if (!handler)
        return fail(handler.error());
    auto server = start_loopback_server(names.thread, std::move(*handler));
    if (!server)
        return fail(start_failure_text(names, server.error()));
    registry.entry.emplace(typename ServerRegistry<Key>::Entry{key, std::move(*server)});
    return registry.entry->server.url;
}

} // namespace tessary
