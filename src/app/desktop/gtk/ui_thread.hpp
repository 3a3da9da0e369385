// Carrying work from another thread (the command thread, open_portal's worker) to the UI thread.
// The caller blocks until the UI thread has run the job; the UI thread never waits for another
// thread.
//
// Once the main loop has ended, the UI thread runs no more jobs: close_ui_jobs() (called on the
// UI thread after the loop) answers every job still waiting with an error, and later calls fail
// at once, so a command that reaches for a window while the application closes never hangs.
#pragma once

#include "common/result.hpp"

#include <glib.h>

#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>

namespace tessary::gtk {

namespace ui_jobs {

inline constexpr const char* closing_text = "the application is closing";

struct Job {
    std::function<Result<void>()> work;
    std::promise<Result<void>> answer;
};

struct Waiting {
    std::mutex lock;
    bool closed = false;                  // guarded by lock
    std::list<std::shared_ptr<Job>> jobs; // guarded by lock; queued, not yet started
};

inline Waiting& waiting() {
    static Waiting state;
    return state;
}

// Takes `job` off the waiting list; false when close_ui_jobs() has already answered it.
inline bool claim(const std::shared_ptr<Job>& job) {
    auto& state = waiting();
    std::lock_guard guard(state.lock);
    return std::erase(state.jobs, job) > 0;
}

} // namespace ui_jobs

// Runs `job` on the UI thread and answers its outcome. On the UI thread itself it runs at once.
inline Result<void> run_on_ui(std::function<Result<void>()> job) {
    if (g_main_context_is_owner(g_main_context_default()))
        return job();
    auto queued = std::make_shared<ui_jobs::Job>(std::move(job), std::promise<Result<void>>{});
    auto answer = queued->answer.get_future();
    {
        auto& state = ui_jobs::waiting();
        std::lock_guard guard(state.lock);
        if (state.closed)
            return fail(ui_jobs::closing_text);
        state.jobs.push_back(queued);
    }
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            const auto& job = *static_cast<std::shared_ptr<ui_jobs::Job>*>(data);
            if (ui_jobs::claim(job))
                job->answer.set_value(job->work());
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<ui_jobs::Job>(std::move(queued)),
        [](gpointer data) { delete static_cast<std::shared_ptr<ui_jobs::Job>*>(data); });
    return answer.get();
}

// Called on the UI thread once the main loop has ended.
inline void close_ui_jobs() {
    auto& state = ui_jobs::waiting();
    std::list<std::shared_ptr<ui_jobs::Job>> unanswered;
    {
        std::lock_guard guard(state.lock);
        state.closed = true;
        unanswered.swap(state.jobs);
    }
    for (auto& job : unanswered)
        job->answer.set_value(fail(ui_jobs::closing_text));
}

} // namespace tessary::gtk
