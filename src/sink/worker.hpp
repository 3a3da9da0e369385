// Talking to an installation's import worker (scripts/sink.py run by .venv/bin/python3) and the
// Sink commands built on it. The application keeps no state about the worker: every answer comes
// from a fresh worker run, and background runs are started and forgotten.
#pragma once

#include "common/fs.hpp"
#include "common/i18n.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "sink/status_runs.hpp"

#include <string_view>

namespace tessary {

inline constexpr std::string_view invalid_status_text =
    N_("The Sink returned an invalid status update.");
inline constexpr std::string_view worker_answer_too_deep_text =
    N_("The Sink's answer is too deeply nested.");
inline constexpr std::string_view worker_answer_too_large_text =
    N_("The Sink's answer is too large.");
inline constexpr std::string_view sink_path_unavailable_text = N_("The Sink path is unavailable.");

// The interpreter and the script below `installation`, checked in that order.
struct WorkerPrograms {
    fs::path python;
    fs::path script;
};
Result<WorkerPrograms> find_worker(const fs::path& installation);

// Runs `{python} {script} {subcommand} --json` in the installation folder and waits for it
// (there is no time limit: a worker that never exits holds the call). Answers the JSON value on
// standard output; a worker that fails answers its trimmed standard error as the message. An
// answer beyond the JSON limits (common/json.hpp) is refused with a sentence.
Result<Json> call_worker(const fs::path& installation, std::string_view subcommand);

// Runs the worker's `ensure` and answers the Sink folder it names. A relative path counts from
// the installation folder, where the worker runs. Missing, empty or non-text: "The Sink path is
// unavailable."
Result<fs::path> ensure_sink(const fs::path& installation);

// The worker's `status` answer, from a run shared with the callers that ask for the same
// installation meanwhile (StatusRuns).
Result<Json> sink_status(std::string_view instance_path, StatusRuns& runs);
Result<void> process_sink(std::string_view instance_path);
Result<void> open_sink(std::string_view instance_path);

} // namespace tessary
