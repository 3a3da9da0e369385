// The command thread: runs page requests one at a time, in arrival order, away from the thread
// that receives them, so a slow command (a child process, a large copy) never stalls the caller.
// A host keeps one for the serial commands and one for the background ones (CommandThread).
//
// Thread rules:
// - submit() may be called from any thread. It only queues the request and never waits for a
//   command to run.
// - Every command body and every completion runs on the one command thread. A request's
//   completion runs right after its command answered and before the next command starts, so
//   answers leave in the order the requests arrived. A completion that must touch something
//   owned by another thread (a UI reply object) hands the answer over itself.
// - close() (and the destructor, which calls it) may run on any thread but the command thread.
//   From then on submit() refuses with `closing_text`; close() waits for the running command,
//   answers every request still waiting with `closing_text` (without running it, unless asked to
//   run them) and joins the command thread.
#pragma once

#include "commands/command_table.hpp"
#include "common/i18n.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tessary {

class CommandExecutor {
  public:
    // Receives the dispatcher's answer: the body's result or one user-facing sentence. Must not
    // throw.
    using Completion = std::function<void(Result<Json> answer)>;

    // Requests waiting beyond the running one. A page flooding the bridge is refused rather than
    // growing memory without limit; several hundred queued requests are all served.
    static constexpr std::size_t queue_capacity = 1024;

    static constexpr const char* busy_text =
        N_("Too many requests are waiting for the application. Try again in a moment.");
    static constexpr const char* closing_text = N_("The application is closing.");

    // Starts the command thread. `commands` and `app` must outlive the executor.
    CommandExecutor(const CommandTable& commands, AppContext& app);
    ~CommandExecutor();
    CommandExecutor(const CommandExecutor&) = delete;
    CommandExecutor& operator=(const CommandExecutor&) = delete;

    // Queues one request. Refuses with `busy_text` when the queue is full and with
    // `closing_text` once closing, in which cases `done` is never called; otherwise `done` is
    // called exactly once.
    Result<void> submit(std::string command, Json args, Completion done);

    // Requests queued and not yet started (the running one not counted). Any thread.
    std::size_t waiting();

    // Stops the command thread as described above. Later calls do nothing. With
    // `run_waiting`, the requests still waiting are run (and answered) before the thread ends
    // instead of being refused.
    void close(bool run_waiting = false);

  private:
    struct Request {
        std::string command;
        Json args;
        Completion done;
    };

    void serve();

    const CommandTable& commands_;
    AppContext& app_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Request> waiting_; // guarded by lock_
    bool closing_ = false;        // guarded by lock_
    bool run_waiting_ = false;    // guarded by lock_
    std::thread thread_;          // started last, once everything it reads exists
};

} // namespace tessary
