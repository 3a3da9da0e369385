// Carrying work from another thread (the command thread, open_portal's worker) to the UI thread,
// the thread that runs the default main context's loop. run_on_ui() blocks the caller until the
// UI thread has run the job; post_to_ui() hands work over without waiting. The UI thread never
// waits for another thread.
//
// Work is queued here and taken off by an idle source on the default main context, so it runs
// only where the main loop runs, never on the thread that queued it (g_main_context_invoke would
// run it on the calling thread once the loop has ended and nobody owns the context). Everything
// queued is handed over under this file's own lock, in the order queued.
//
// Once the main loop has ended, the UI thread runs no more work: close_ui_jobs() (called on the
// UI thread after the loop) answers every run_on_ui() job still waiting with an error and drops
// the posted work still waiting, on the UI thread. Later run_on_ui() calls fail at once, so a
// command that reaches for a window while the application closes never hangs; work posted later
// is kept, never run and never released, since what it holds (a page's reply) belongs to the UI
// thread, and the process ends soon after.
#pragma once

#include "common/i18n.hpp"
#include "common/result.hpp"

#include <glib.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

namespace tessary::gtk {

namespace ui_jobs {

inline constexpr const char* closing_text = N_("the application is closing");

// One piece of work for the UI thread. `refuse`, when set, is called instead of `run` when the
// main loop ends before it ran; without it the work is dropped.
struct Task {
    std::move_only_function<void()> run;
    std::move_only_function<void()> refuse;
};

struct Waiting {
    std::mutex lock;
    bool closed = false;          // guarded by lock
    bool drain_scheduled = false; // guarded by lock; an idle source will take the tasks
    std::deque<Task> tasks;       // guarded by lock; queued, not yet started
    std::vector<Task> abandoned;  // guarded by lock; posted after closing, never run
};

inline Waiting& waiting() {
    // Never destroyed: another thread may still post while the process ends.
    static Waiting& state = *new Waiting;
    return state;
}

// The idle source's callback, on the UI thread: runs the waiting tasks one at a time, in order.
inline gboolean run_waiting(gpointer) {
    auto& state = waiting();
    for (;;) {
        Task task;
        {
            std::lock_guard guard(state.lock);
            if (state.tasks.empty()) {
                state.drain_scheduled = false;
                return G_SOURCE_REMOVE;
            }
            task = std::move(state.tasks.front());
            state.tasks.pop_front();
        }
        task.run();
    }
}

// Queues `task` for the UI thread. Once closed, a task that can be refused is left to the caller
// (false); one that cannot is kept unrun.
inline bool queue(Task& task) {
    auto& state = waiting();
    bool schedule = false;
    {
        std::lock_guard guard(state.lock);
        if (state.closed) {
            if (!task.refuse)
                state.abandoned.push_back(std::move(task));
            return false;
        }
        state.tasks.push_back(std::move(task));
        schedule = !std::exchange(state.drain_scheduled, true);
    }
    if (schedule)
        g_idle_add(run_waiting, nullptr);
    return true;
}

} // namespace ui_jobs

// Runs `job` on the UI thread and answers its outcome. On the UI thread itself it runs at once.
inline Result<void> run_on_ui(std::function<Result<void>()> job) {
    if (g_main_context_is_owner(g_main_context_default()))
        return job();
    std::promise<Result<void>> answer;
    auto outcome = answer.get_future();
    // Both branches reach `job` and `answer` by reference: this call waits for one of them.
    ui_jobs::Task task{[&] { answer.set_value(job()); },
                       [&] { answer.set_value(fail(_(ui_jobs::closing_text))); }};
    if (!ui_jobs::queue(task))
        return fail(_(ui_jobs::closing_text));
    return outcome.get();
}

// Hands `work` to the UI thread without waiting; it runs there after the work queued before it.
// Once the main loop has ended it never runs (see above).
inline void post_to_ui(std::move_only_function<void()> work) {
    ui_jobs::Task task{std::move(work), nullptr};
    (void)ui_jobs::queue(task);
}

// Called on the UI thread once the main loop has ended.
inline void close_ui_jobs() {
    auto& state = ui_jobs::waiting();
    std::deque<ui_jobs::Task> unfinished;
    {
        std::lock_guard guard(state.lock);
        state.closed = true;
        unfinished.swap(state.tasks);
    }
    for (auto& task : unfinished)
        if (task.refuse)
            task.refuse();
    // The posted work still waiting is released here, on the UI thread, without running.
}

} // namespace tessary::gtk
