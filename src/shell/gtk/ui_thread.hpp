// Carrying work from a worker thread to the UI thread. The worker blocks until the UI thread has
// run the job; the UI thread never waits for a worker.
#pragma once

#include "common/result.hpp"

#include <glib.h>

#include <functional>
#include <future>

namespace tessary::gtk {

// Runs `job` on the UI thread and answers its outcome. On the UI thread itself it runs at once.
// When the main loop ends before the job ran, the answer is an error instead of a hang.
inline Result<void> run_on_ui(std::function<Result<void>()> job) {
    if (g_main_context_is_owner(g_main_context_default()))
        return job();
    struct Pending {
        std::function<Result<void>()> job;
        std::promise<Result<void>> answer;
        bool answered = false;
    };
    auto* pending = new Pending{std::move(job), {}, false};
    auto future = pending->answer.get_future();
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Pending*>(data);
            p->answer.set_value(p->job());
            p->answered = true;
            return G_SOURCE_REMOVE;
        },
        pending,
        [](gpointer data) {
            auto* p = static_cast<Pending*>(data);
            if (!p->answered)
                p->answer.set_value(fail("the application is closing"));
            delete p;
        });
    return future.get();
}

} // namespace tessary::gtk
