// The worker's `status` runs, one at a time per installation, shared by the callers that ask
// meanwhile. A caller that asks while no run goes on for its installation starts one. A caller
// that asks while one goes on neither starts another beside it nor takes that run's answer (the
// run may have read the Sink before the caller's files or action reached it): it waits for the
// next run, which starts when the running one ends and answers every caller that asked during
// it. So however many callers ask, an installation has at most one run going on and one due, and
// every answer comes from a run that started after its caller asked. Kept for the life of the
// application (AppContext state).
//
// Thread rule: ask() may be called from any number of threads at once. The run itself goes on
// without the lock, so installations never wait for each other.
#pragma once

#include "common/json.hpp"
#include "common/result.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessary {

class StatusRuns {
  public:
    using Run = std::function<Result<Json>()>;

    // Answers the answer of a run for `installation` that started after this call began: one
    // that this caller runs with its own `run`, or one that another caller of the same round
    // runs. An exception leaving `run` answers every caller of that round with the dispatcher's
    // sentence for it.
    Result<Json> ask(const std::string& installation, const Run& run);

  private:
    // The callers served by one run.
    struct Round {
        bool started = false;               // a caller of the round runs it
        std::optional<Result<Json>> answer; // set once the run has ended
    };
    struct Installation {
        std::condition_variable changed;
        std::shared_ptr<Round> running; // the round whose run goes on or is about to start
        std::shared_ptr<Round> next;    // callers who asked while `running` ran
    };

    std::mutex lock_;
    // Only installations with a round in hand; guarded by lock_, as is everything they hold.
    std::map<std::string, std::shared_ptr<Installation>> installations_;
};

} // namespace tessary
