// Work handed to the UI thread (the desktop application's run_on_ui and post_to_ui) runs only on
// the thread that runs the main loop, in order; once the loop has ended it never runs, and what
// is dropped is released on the UI thread. Plain GLib, real threads; meant for the TSan build too.
#include "app/desktop/gtk/ui_thread.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace tessary::gtk {
namespace {

// Records the thread that releases it.
struct ReleaseWitness {
    std::thread::id* released_on;
    ~ReleaseWitness() { *released_on = std::this_thread::get_id(); }
};

TEST(UiThread, RunsWorkOnTheLoopThreadOnlyAndDropsItOnceTheLoopHasEnded) {
    const auto ui_thread = std::this_thread::get_id();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

    // While the loop runs: posts and jobs from another thread run on the loop's thread, in order.
    std::vector<int> order;
    std::vector<std::thread::id> ran_on;
    Result<void> job_outcome;
    std::thread sender([&] {
        for (int i = 0; i < 100; ++i)
            post_to_ui([&, i] {
                order.push_back(i);
                ran_on.push_back(std::this_thread::get_id());
            });
        job_outcome = run_on_ui([&]() -> Result<void> {
            ran_on.push_back(std::this_thread::get_id());
            return fail("the job's own answer");
        });
        post_to_ui([loop] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(loop);
    sender.join();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_EQ(ran_on, std::vector<std::thread::id>(101, ui_thread));
    ASSERT_FALSE(job_outcome);
    EXPECT_EQ(job_outcome.error(), "the job's own answer");

    // The loop has ended, nobody owns the main context: work queued now must not run on the
    // thread that queued it. What is still waiting at the close is released on the UI thread.
    bool ran_after_the_loop = false;
    std::thread::id waiting_released_on;
    std::thread([&] {
        post_to_ui([&, witness = std::make_unique<ReleaseWitness>(&waiting_released_on)] {
            ran_after_the_loop = true;
        });
    }).join();
    Result<void> closing_outcome;
    std::thread closing_job([&] {
        // A job that reaches for a window while the application closes gets an answer.
        closing_outcome = run_on_ui([&]() -> Result<void> {
            ran_after_the_loop = true;
            return {};
        });
    });
    // Whether the job is queued before the close or refused after it, it never runs.
    close_ui_jobs();
    closing_job.join();
    EXPECT_FALSE(ran_after_the_loop);
    EXPECT_EQ(waiting_released_on, ui_thread);
    ASSERT_FALSE(closing_outcome);
    EXPECT_EQ(closing_outcome.error(), ui_jobs::closing_text);

    // After the close: refused at once, or kept unrun, never released on another thread.
    std::thread::id late_released_on;
    std::thread([&] {
        EXPECT_FALSE(run_on_ui([&]() -> Result<void> {
            ran_after_the_loop = true;
            return {};
        }));
        post_to_ui([&, witness = std::make_unique<ReleaseWitness>(&late_released_on)] {
            ran_after_the_loop = true;
        });
    }).join();
    // Nothing dispatches it either when someone iterates the context again.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran_after_the_loop);
    EXPECT_EQ(late_released_on, std::thread::id());
    g_main_loop_unref(loop);
}

} // namespace
} // namespace tessary::gtk
