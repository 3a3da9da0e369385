// How far the stagings into the Sink have come, and the way to stop them. Stagings run one after
// the other; those that follow each other without a pause form one run, whose counts add up (two
// drops in a row show as one progress). The last run's counts stay readable until the next run
// begins. Kept for the life of the application (AppContext state).
//
// Thread rule: every member may be called from any thread. A staging calls enter(), begin(),
// then per file start_file(), add_bytes() and end_file(), and leave() last, all from its own
// thread; report() and request_stop() come from other threads.
#pragma once

#include "common/json.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tessary {

class StagingProgress {
  public:
    // A staging starts (before it looks at its files). Opens a run when none is open.
    void enter();
    // The staging knows what it will copy: `files` files of `bytes` bytes in all.
    void begin(std::uint64_t files, std::uint64_t bytes);
    // One file of `bytes` bytes starts to be copied.
    void start_file(std::uint64_t bytes);
    // `bytes` more of the current file were copied.
    void add_bytes(std::uint64_t bytes);
    // The current file is done with: `added` when it now stands in the Sink. Its whole size
    // counts as handled either way.
    void end_file(bool added);
    // The staging ends; the run ends with it unless `more_waiting` stagings wait for their turn.
    void leave(std::size_t more_waiting);

    // Stops the running staging (within one chunk of its copy) and the `waiting` stagings that
    // wait behind it; later ones run as usual.
    void request_stop(std::size_t waiting);
    // Set while the running staging is to stop; what its copies look at between chunks.
    const std::atomic<bool>& stop_flag() const { return stop_; }

    // The run's progress for the page: {"state", "files_added", "files_done", "files_total",
    // "bytes_done", "bytes_total", "seconds_left"}. `state` is "idle" before any staging,
    // "preparing" while a staging looks at its files, "copying", "stopping" once a stop was asked
    // for, and "done" or "stopped" when the run has ended. `seconds_left` is null until the pace
    // of the copy gives an estimate.
    Json report() const;

  private:
    using Clock = std::chrono::steady_clock;
    enum class State { idle, preparing, copying, done, stopped };

    mutable std::mutex lock_;
    State state_ = State::idle;     // guarded by lock_
    bool run_open_ = false;         // guarded by lock_
    bool this_one_stopped_ = false; // the running staging was stopped; guarded by lock_
    bool run_stopped_ = false;      // some staging of the run was stopped; guarded by lock_
    std::size_t stops_left_ = 0;    // stagings still to be stopped; guarded by lock_
    std::uint64_t files_added_ = 0, files_done_ = 0, files_total_ = 0;
    std::uint64_t bytes_done_ = 0, bytes_total_ = 0;
    std::uint64_t file_start_ = 0, file_size_ = 0; // the current file's place in bytes_done_
    Clock::time_point copy_started_{};             // when the run's first copy began
    std::atomic<bool> stop_ = false;
};

} // namespace tessary
