// Application-wide state handed to command bodies. A subsystem that must keep something between
// commands (the loopback server registries) keeps it as a state object of its own type, created
// empty on first use and kept for the life of the context; nothing else is kept between commands.
//
// Thread rule: state() may be called from any thread; each state object guards itself.
// `windows` and `resource_folder` are set once by the host before the first command runs.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace tessary {

// Implemented by the host (the desktop shell or the headless runner); the core only passes it on.
class WindowHost;

class AppContext {
  public:
    WindowHost* windows = nullptr;
    std::function<Result<std::filesystem::path>()> resource_folder;
    // How many background commands wait for their turn behind the running one; set by the host
    // that runs them (see CommandThread::background). May be called from any thread.
    std::function<std::size_t()> background_waiting;

    template <class State> State& state() {
        std::lock_guard guard(lock_);
        auto& slot = states_[std::type_index(typeid(State))];
        if (!slot)
            slot = std::make_shared<State>();
        return *static_cast<State*>(slot.get());
    }

  private:
    std::mutex lock_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

} // namespace tessary
