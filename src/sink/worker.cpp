#include "sink/worker.hpp"
#include "common/i18n.hpp"

#include "common/process.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "settings/installations.hpp"

#include <cerrno>
#include <fcntl.h>

#include <string>

namespace tessary {
namespace {

// The longest worker message kept for the user; a runaway stream is still drained. Of the answer
// one byte more than the JSON size limit is kept, enough to tell that it is too large.
constexpr std::size_t worker_message_limit = 64 * 1024;
constexpr std::size_t worker_answer_limit = json_size_limit + 1;

// Cuts UTF-8 text to at most `limit` bytes without splitting a sequence.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace

Result<WorkerPrograms> find_worker(const fs::path& installation) {
    WorkerPrograms programs{installation / ".venv/bin/python3", installation / "scripts/sink.py"};
    if (!is_file(programs.python))
        return fail(_("Tessary's local Python environment is missing."));
    if (!is_file(programs.script))
        return fail(_("This Tessary installation needs an update before it can import files."));
    return programs;
}

Result<Json> call_worker(const fs::path& installation, std::string_view subcommand) {
    auto programs = find_worker(installation);
    if (!programs)
        return fail(programs.error());
    ProcessSpec launch{.program = programs->python,
                       .args = {programs->script.string(), std::string(subcommand), "--json"},
                       .working_dir = installation};
    launch.out_limit = worker_answer_limit;
    launch.err_limit = worker_message_limit + 4;
    auto output = run_process(launch);
    if (!output)
        return fail(
            tr_format(_("Could not read the Sink: {reason}"), {{"reason", output.error()}}));
    if (output->exit_code != 0) {
        std::string message = utf8_lossy(output->err);
        std::string_view trimmed = trim_white_space(cut_utf8(message, worker_message_limit));
        if (trimmed.empty())
            return fail(_("The Sink could not start."));
        return fail(std::string(trimmed));
    }
    // The parser refuses text that is not UTF-8, which covers a worker printing invalid bytes.
    auto answer = parse_bounded_json(output->out);
    if (!answer) {
        switch (answer.error()) {
        case JsonRefusal::too_deep:
            return fail(_(worker_answer_too_deep_text.data()));
        case JsonRefusal::too_large:
            return fail(_(worker_answer_too_large_text.data()));
        case JsonRefusal::invalid:
            break;
        }
        return fail(_(invalid_status_text.data()));
    }
    return std::move(*answer);
}

Result<fs::path> ensure_sink(const fs::path& installation) {
    auto ensured = call_worker(installation, "ensure");
    if (!ensured)
        return fail(ensured.error());
    const Json& ensure_answer = *ensured;
    if (!ensure_answer.is_object())
        return fail(_(sink_path_unavailable_text.data()));
    auto found = ensure_answer.find("sink_path");
    if (found == ensure_answer.end() || !found->is_string() || found->get<std::string>().empty())
        return fail(_(sink_path_unavailable_text.data()));
    return installation / found->get<std::string>();
}

Result<Json> sink_status(std::string_view instance_path, StatusRuns& runs) {
    auto installation = resolve_installation(instance_path);
    if (!installation)
        return fail(installation.error());
    // Keyed by the canonical folder, so every spelling of one installation shares its runs.
    return runs.ask(installation->string(),
                    [&installation] { return call_worker(*installation, "status"); });
}

Result<void> process_sink(std::string_view instance_path) {
    auto installation = resolve_installation(instance_path);
    if (!installation)
        return fail(installation.error());
    if (auto ensured = call_worker(*installation, "ensure"); !ensured)
        return fail(ensured.error());
    const fs::path state = *installation / "local/state";
    std::error_code error;
    fs::create_directories(state, error);
    if (error)
        return fail(tr_format(_("Could not prepare the import worker: {reason}"),
                              {{"reason", error.message()}}));
    // Both streams share one open file description in append mode, so the worker's output and
    // error lines land in the log in the order they were written and nothing is ever truncated.
    UniqueFd out(::open((state / "sink-worker.log").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (out.get() < 0)
        return fail(tr_format(_("Could not start the import log: {reason}"),
                              {{"reason", system_error_text(errno)}}));
    UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
    if (err.get() < 0)
        return fail(tr_format(_("Could not start the import log: {reason}"),
                              {{"reason", system_error_text(errno)}}));
    auto programs = find_worker(*installation);
    if (!programs)
        return fail(programs.error());
    ProcessSpec launch{.program = programs->python,
                       .args = {programs->script.string(), "process", "--json"},
                       .working_dir = *installation};
    if (auto started = start_detached(launch, {out.get(), err.get()}); !started)
        return fail(
            tr_format(_("Could not start the import: {reason}"), {{"reason", started.error()}}));
    return {};
}

Result<void> open_sink(std::string_view instance_path) {
    auto installation = resolve_installation(instance_path);
    if (!installation)
        return fail(installation.error());
    auto sink = ensure_sink(*installation);
    if (!sink)
        return fail(sink.error());
    // The file manager's own output stays out of this process's streams, which the headless
    // runner uses for its answers.
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ProcessSpec launch{.program = "xdg-open", .args = {sink->string()}};
    if (auto started = start_detached(launch, {null.get(), null.get()}); !started)
        return fail(
            tr_format(_("Could not open the Sink: {reason}"), {{"reason", started.error()}}));
    return {};
}

} // namespace tessary
