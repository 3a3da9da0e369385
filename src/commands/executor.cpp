/*
 * Passes requests from submitting threads to one command thread through a locked queue; close sets
 * a flag that submit and serve both check. Commands and completions run with the lock released, so
 * a completion may itself call submit or waiting.
 */
#include "commands/executor.hpp"

#include <utility>

namespace tessary {

CommandExecutor::CommandExecutor(const CommandTable& commands, AppContext& app)
    : commands_(commands), app_(app), thread_([this] { serve(); }) {}

CommandExecutor::~CommandExecutor() {
    close();
}

std::size_t CommandExecutor::waiting() {
    std::lock_guard guard(lock_);
    return waiting_.size();
}

void CommandExecutor::close(bool run_waiting) {
    {
        std::lock_guard guard(lock_);
        // The first close decides: the destructor's close(false) cannot undo an earlier
        // close(true).
        if (!closing_)
            run_waiting_ = run_waiting;
        closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
}

Result<void> CommandExecutor::submit(std::string command, Json args, Completion done) {
    {
        std::lock_guard guard(lock_);
        if (closing_)
            return fail(_(closing_text));
        if (waiting_.size() >= queue_capacity)
            return fail(_(busy_text));
        waiting_.push_back({std::move(command), std::move(args), std::move(done)});
    }
    wake_.notify_one();
    return {};
}

void CommandExecutor::serve() {
    for (;;) {
        Request request;
        bool closing = false;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return closing_ || !waiting_.empty(); });
            // Woken with an empty queue means closing. Testing the queue rather than the flag gets
            // every accepted request answered before the thread ends.
            if (waiting_.empty())
                return;
            request = std::move(waiting_.front());
            waiting_.pop_front();
            closing = closing_ && !run_waiting_;
        }
        if (closing)
            request.done(fail(_(closing_text)));
        else
            request.done(dispatch(commands_, request.command, request.args, app_));
    }
}

} // namespace tessary
