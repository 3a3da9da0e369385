// Two paths exchanged again and again on a thread of their own, the race that a walk or a copy
// that must never be led elsewhere has to win every time.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace tessary::testing {

// Exchanges `a` and `b` (renameat2 with RENAME_EXCHANGE) in a loop from before the constructor
// returns until stop() or the end of the scope.
class KeepSwapping {
  public:
    KeepSwapping(std::filesystem::path a, std::filesystem::path b)
        : a_(std::move(a)), b_(std::move(b)), thread_([this] {
              while (!stop_) {
                  ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
                  ++swaps_;
              }
          }) {
        while (swaps_ == 0)
            std::this_thread::yield();
    }
    ~KeepSwapping() { stop(); }
    KeepSwapping(const KeepSwapping&) = delete;
    KeepSwapping& operator=(const KeepSwapping&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

  private:
    const std::filesystem::path a_, b_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> swaps_ = 0;
    std::thread thread_;
};

} // namespace tessary::testing
