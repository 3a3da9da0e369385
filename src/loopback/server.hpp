// A running loopback HTTP server as a registry keeps it. Destroying the record sets the stop flag
// and joins the server thread, so an old server has stopped accepting before a replacement starts.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace tessary {

struct LoopbackServer {
    std::string url; // "http://127.0.0.1:{port}/"
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::thread thread;

    LoopbackServer() = default;
    LoopbackServer(LoopbackServer&&) = default;
    LoopbackServer& operator=(LoopbackServer&&) = delete;
    ~LoopbackServer() {
        if (thread.joinable()) {
            stop->store(true);
            thread.join();
        }
    }
};

} // namespace tessary
