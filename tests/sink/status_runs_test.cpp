// The worker's status runs shared by the callers that ask meanwhile: first StatusRuns with runs
// the test holds and releases, then the sink_status command itself, called from many threads at
// once against the sample installation's real worker made slow.
#include "app/all_commands.hpp"
#include "commands/app_context.hpp"
#include "sink/status_runs.hpp"
#include "support/sample_installation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessary {
namespace {

using namespace tessary::testing;
using namespace std::chrono_literals;

// Runs that number themselves in the order they start; each waits until the test opens its gate.
struct HeldRuns {
    std::atomic<int> started{0};
    std::vector<std::shared_future<void>> gates;
    std::vector<std::promise<void>> openers;

    explicit HeldRuns(int count) : openers(count) {
        for (auto& opener : openers)
            gates.push_back(opener.get_future().share());
    }
    StatusRuns::Run run() {
        return [this]() -> Result<Json> {
            const int number = ++started;
            gates.at(number - 1).wait();
            return Json(number);
        };
    }
    void open(int number) { openers.at(number - 1).set_value(); }
    void wait_started(int count) const {
        while (started < count)
            std::this_thread::sleep_for(1ms);
    }
};

// Starts `ask` on a thread of its own, answering through the future. `asking` counts the callers
// that are about to ask, so the test knows when they all have.
std::future<Result<Json>> ask_async(StatusRuns& runs, const std::string& key, StatusRuns::Run run,
                                    std::atomic<int>& asking) {
    return std::async(std::launch::async, [&runs, key, run = std::move(run), &asking] {
        ++asking;
        return runs.ask(key, run);
    });
}

void wait_for(std::atomic<int>& asking, int count) {
    while (asking < count)
        std::this_thread::sleep_for(1ms);
    // From "about to ask" to waiting inside ask() is a lock away.
    std::this_thread::sleep_for(200ms);
}

TEST(StatusRuns, CallersDuringARunShareTheNextRunAndNeverTakeTheRunningOnesAnswer) {
    StatusRuns runs;
    HeldRuns held(2);
    std::atomic<int> asking{0};
    auto first = ask_async(runs, "/srv/tessary", held.run(), asking);
    held.wait_started(1);
    std::vector<std::future<Result<Json>>> during;
    for (int i = 0; i < 8; ++i)
        during.push_back(ask_async(runs, "/srv/tessary", held.run(), asking));
    wait_for(asking, 9);
    // Nothing more starts while the first run goes on, however many ask.
    EXPECT_EQ(held.started, 1);
    held.open(1);
    EXPECT_EQ(first.get(), Json(1));
    held.wait_started(2);
    held.open(2);
    for (auto& answer : during)
        EXPECT_EQ(answer.get(), Json(2));
    EXPECT_EQ(held.started, 2);
    // With nothing going on, the next caller runs at once.
    EXPECT_EQ(runs.ask("/srv/tessary", [] { return Result<Json>(Json("alone")); }), Json("alone"));
}

TEST(StatusRuns, InstallationsDoNotWaitForEachOther) {
    StatusRuns runs;
    HeldRuns held(1);
    std::atomic<int> asking{0};
    auto slow = ask_async(runs, "/srv/slow", held.run(), asking);
    held.wait_started(1);
    auto other = ask_async(
        runs, "/srv/other", [] { return Result<Json>(Json("other")); }, asking);
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready) << "held by another installation";
    EXPECT_EQ(other.get(), Json("other"));
    held.open(1);
    EXPECT_EQ(slow.get(), Json(1));
}

TEST(StatusRuns, ARunThatThrowsAnswersItsWholeRoundAndTheNextRunStillStarts) {
    StatusRuns runs;
    HeldRuns held(1);
    std::atomic<int> asking{0};
    auto first = ask_async(runs, "/srv/tessary", held.run(), asking);
    held.wait_started(1);
    auto throwing = []() -> Result<Json> { throw std::runtime_error("worker table lost"); };
    std::vector<std::future<Result<Json>>> during;
    for (int i = 0; i < 3; ++i)
        during.push_back(ask_async(runs, "/srv/tessary", throwing, asking));
    wait_for(asking, 4);
    held.open(1);
    EXPECT_EQ(first.get(), Json(1));
    for (auto& answer : during)
        EXPECT_EQ(answer.get(),
                  Result<Json>(fail("The command failed unexpectedly: worker table lost")));
    EXPECT_EQ(runs.ask("/srv/tessary", [] { return Result<Json>(Json("again")); }), Json("again"));
}

// One status run of the sample worker, in seconds of the monotonic clock.
struct WorkerRun {
    double started = 0;
    double finished = 0;
};

std::vector<WorkerRun> worker_runs(const fs::path& log) {
    std::vector<WorkerRun> runs;
    std::ifstream in(log);
    for (WorkerRun run; in >> run.started >> run.finished;)
        runs.push_back(run);
    std::ranges::sort(runs, {}, &WorkerRun::started);
    return runs;
}

// One sink_status call: when it was asked and answered (the same clock as the worker's), and
// the answer.
struct StatusCall {
    double asked = 0;
    double answered = 0;
    Result<Json> answer;
};

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Checks one installation's calls against its worker's runs: never two runs at once, and each
// call answered by a run that started after it asked and ended before it was answered (with no
// overlap, that is the run which answered it).
void expect_shared_fresh_runs(const std::vector<StatusCall>& calls,
                              const std::vector<WorkerRun>& runs, const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(runs.empty());
    for (std::size_t i = 1; i < runs.size(); ++i)
        EXPECT_GE(runs[i].started, runs[i - 1].finished) << "runs " << i - 1 << " and " << i;
    for (const auto& call : calls) {
        ASSERT_TRUE(call.answer.has_value()) << call.answer.error();
        EXPECT_TRUE(call.answer->contains("jobs")) << call.answer->dump();
        EXPECT_TRUE(std::ranges::any_of(runs,
                                        [&](const WorkerRun& run) {
                                            return run.started >= call.asked &&
                                                   run.finished <= call.answered;
                                        }))
            << "no run between " << call.asked << " and " << call.answered;
    }
    // The callers all ask at once at the start, so the second run serves all but the first.
    EXPECT_LT(runs.size(), calls.size()) << [&] {
        std::ostringstream seen;
        for (const auto& run : runs)
            seen << "run " << run.started << " to " << run.finished << "\n";
        for (const auto& call : calls)
            seen << "call " << call.asked << " to " << call.answered << "\n";
        return seen.str();
    }();
}

TEST(SinkStatusCommand, ManyCallersAtOnceShareOneWorkerRunAtATimePerInstallation) {
    TempFolder temp;
    const fs::path first = make_sample_installation(temp / "first");
    const fs::path second = make_sample_installation(temp / "second");
    // Another spelling of the first installation: it must share the first one's runs.
    fs::create_directory_symlink(first, temp / "alias");
    ScopedEnv env;
    env.set("TESSARY_SAMPLE_STATUS_SECONDS", "0.4");
    env.set("TESSARY_SAMPLE_STATUS_LOG", "local/state/status-runs.log");
    const CommandTable table = build_command_table();
    AppContext app;

    const fs::path paths[] = {first, temp / "alias", second};
    constexpr int callers = 12;
    std::mutex lock;
    std::vector<StatusCall> first_calls, second_calls; // guarded by lock
    const auto until = std::chrono::steady_clock::now() + 3s;
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            const fs::path& path = paths[i % 3];
            while (std::chrono::steady_clock::now() < until) {
                StatusCall call{.asked = monotonic_seconds(), .answered = 0, .answer = {}};
                call.answer =
                    dispatch(table, "sink_status", {{"instancePath", path.string()}}, app);
                call.answered = monotonic_seconds();
                std::lock_guard guard(lock);
                (path == second ? second_calls : first_calls).push_back(std::move(call));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    const auto first_runs = worker_runs(first / "local/state/status-runs.log");
    const auto second_runs = worker_runs(second / "local/state/status-runs.log");
    expect_shared_fresh_runs(first_calls, first_runs, "first installation, two spellings");
    expect_shared_fresh_runs(second_calls, second_runs, "second installation");
    // Each installation has a run of its own going on beside the other's.
    EXPECT_TRUE(std::ranges::any_of(first_runs, [&](const WorkerRun& a) {
        return std::ranges::any_of(second_runs, [&](const WorkerRun& b) {
            return a.started < b.finished && b.started < a.finished;
        });
    }));
}

} // namespace
} // namespace tessary
