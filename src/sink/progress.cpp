/*
 * Keeps the counters and state of a run of stagings, each method under the same lock, so report()
 * gives a consistent snapshot. A run opens at the first enter() and closes at a leave() with
 * nothing waiting; stagings in between add to the same totals. Within a staging the order is
 * enter(), begin(), then start_file(), add_bytes() and end_file() per file, then leave().
 */
#include "sink/progress.hpp"

#include <algorithm>
#include <cmath>

namespace tessary {
namespace {

// The pace of the copy says little before this much of it has passed.
constexpr auto estimate_after = std::chrono::seconds(1);

} // namespace

void StagingProgress::enter() {
    std::lock_guard guard(lock_);
    if (!run_open_) {
        run_open_ = true;
        run_stopped_ = false;
        files_added_ = files_done_ = files_total_ = 0;
        bytes_done_ = bytes_total_ = 0;
        copy_started_ = {};
    }
    this_one_stopped_ = stops_left_ > 0;
    stop_ = this_one_stopped_;
    state_ = State::preparing;
}

void StagingProgress::begin(std::uint64_t files, std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    files_total_ += files;
    bytes_total_ += bytes;
    state_ = State::copying;
    // Set once per run, so the pace in report() spans all its stagings.
    if (copy_started_ == Clock::time_point{})
        copy_started_ = Clock::now();
}

void StagingProgress::start_file(std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    file_start_ = bytes_done_;
    file_size_ = bytes;
}

void StagingProgress::add_bytes(std::uint64_t bytes) {
    std::lock_guard guard(lock_);
    // Capped at the file's announced size: with a start of 100 and a size of 50, the count stops
    // at 150 even if more bytes arrive.
    bytes_done_ = std::min(bytes_done_ + bytes, file_start_ + file_size_);
}

void StagingProgress::end_file(bool added) {
    std::lock_guard guard(lock_);
    // Jumps to the file's full size, so a file skipped or cut short still moves the progress on.
    bytes_done_ = file_start_ + file_size_;
    ++files_done_;
    if (added)
        ++files_added_;
}

void StagingProgress::leave(std::size_t more_waiting) {
    std::lock_guard guard(lock_);
    if (this_one_stopped_) {
        // One stopped staging makes the whole run end as stopped.
        run_stopped_ = true;
        stops_left_ -= std::min<std::size_t>(stops_left_, 1);
    }
    this_one_stopped_ = false;
    stop_ = false;
    if (more_waiting == 0) {
        run_open_ = false;
        state_ = run_stopped_ ? State::stopped : State::done;
    } else {
        state_ = State::preparing;
    }
}

void StagingProgress::request_stop(std::size_t waiting) {
    std::lock_guard guard(lock_);
    const bool running = state_ == State::preparing || state_ == State::copying;
    // Replaces any earlier count. With one running and two waiting this is 3; each stopped staging
    // takes one off in leave(), so the next two enter() already stopped.
    stops_left_ = waiting + (running ? 1 : 0);
    if (running) {
        this_one_stopped_ = true;
        stop_ = true;
    }
}

Json StagingProgress::report() const {
    std::lock_guard guard(lock_);
    const char* state = "idle";
    switch (state_) {
    case State::idle:
        break;
    case State::preparing:
        state = this_one_stopped_ ? "stopping" : "preparing";
        break;
    case State::copying:
        state = this_one_stopped_ ? "stopping" : "copying";
        break;
    case State::done:
        state = "done";
        break;
    case State::stopped:
        state = "stopped";
        break;
    }
    Json seconds_left = nullptr;
    if (state_ == State::copying && copy_started_ != Clock::time_point{} && bytes_done_ > 0) {
        const std::chrono::duration<double> elapsed = Clock::now() - copy_started_;
        if (elapsed >= estimate_after) {
            const double pace = static_cast<double>(bytes_done_) / elapsed.count();
            // The cap keeps the unsigned subtraction from wrapping. With 100 of 300 bytes done in
            // 10 seconds, the pace is 10 and 20 seconds are left.
            const auto left = bytes_total_ - std::min(bytes_done_, bytes_total_);
            seconds_left = std::ceil(static_cast<double>(left) / pace);
        }
    }
    return Json{{"state", state},
                {"files_added", files_added_},
                {"files_done", files_done_},
                {"files_total", files_total_},
                {"bytes_done", bytes_done_},
                {"bytes_total", bytes_total_},
                {"seconds_left", seconds_left}};
}

} // namespace tessary
