#include "sink/status_runs.hpp"
#include "common/i18n.hpp"

#include <exception>
#include <utility>

namespace tessary {
namespace {

// A run that throws still answers its round, or the callers waiting on it would wait forever.
// The sentences are the dispatcher's own for a body that throws.
Result<Json> run_catching(const StatusRuns::Run& run) {
    try {
        return run();
    } catch (const std::exception& error) {
        return fail(_("The command failed unexpectedly: ") + std::string(error.what()));
    } catch (...) {
        return fail(_("The command failed unexpectedly."));
    }
}

} // namespace

Result<Json> StatusRuns::ask(const std::string& installation, const Run& run) {
    std::unique_lock guard(lock_);
    auto& slot = installations_[installation];
    if (!slot)
        slot = std::make_shared<Installation>();
    const std::shared_ptr<Installation> runs = slot;
    std::shared_ptr<Round> round;
    if (!runs->running) {
        round = runs->running = std::make_shared<Round>();
    } else if (!runs->running->started) {
        // Its turn has come but none of its callers has woken yet to run it.
        round = runs->running;
    } else {
        if (!runs->next)
            runs->next = std::make_shared<Round>();
        round = runs->next;
    }
    // Until another caller of the round has run it, or its turn has come and no caller of it has
    // taken the run yet.
    runs->changed.wait(guard, [&] {
        return round->answer.has_value() || (runs->running == round && !round->started);
    });
    if (round->answer)
        return *round->answer;
    round->started = true;
    guard.unlock();
    Result<Json> answer = run_catching(run);
    guard.lock();
    round->answer = answer;
    // The callers who asked meanwhile take their turn at once; their first to wake runs it.
    runs->running = std::exchange(runs->next, nullptr);
    if (!runs->running)
        installations_.erase(installation);
    runs->changed.notify_all();
    return answer;
}

} // namespace tessary
