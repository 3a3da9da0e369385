// tessary-commands: the headless command runner. One JSON request per line on standard input,
// {"command": "<name>", "args": {...}}; exactly one answer line per request on standard output,
// {"ok": <result>} or {"error": "<text>"}, flushed at once. Runs until end of input, so loopback
// servers started by a request stay up until then. `--help` and `--version` answer without
// reading standard input; any other argument is refused with exit status 2. A line larger than the
// JSON size limit is answered with an error without being held whole.
//
// Requests are answered one after the other in arrival order, with one exception: a background
// command (stage_sink_files) whose request carries an "id" runs on the background thread while
// the runner goes on with the next requests (staging_progress, stop_staging, sink_status...), and
// its answer, carrying the same "id", comes when it is done. Background commands always run one
// at a time in arrival order; at end of input the runner waits for them.
#include "app/all_commands.hpp"
#include "app/command_line.hpp"
#include "app/headless/headless_host.hpp"
#include "app/resources.hpp"
#include "commands/app_context.hpp"
#include "commands/bridge_request.hpp"
#include "commands/executor.hpp"
#include "common/i18n.hpp"
#include "common/program_folders.hpp"

#include <algorithm>
#include <csignal>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

using namespace tessary;

namespace {

// Reads one line of `in` into `line` without its newline, keeping at most one byte more than
// the JSON size limit, so an oversized line is still refused as such. False at the end of input.
bool read_request_line(std::istream& in, std::string& line) {
    line.clear();
    std::streambuf& source = *in.rdbuf();
    bool read_any = false;
    for (int c = source.sbumpc(); c != std::char_traits<char>::eof(); c = source.sbumpc()) {
        read_any = true;
        if (c == '\n')
            return true;
        if (line.size() <= json_size_limit)
            line.push_back(static_cast<char>(c));
    }
    return read_any;
}

// Writes whole answer lines; the background thread writes too.
class AnswerLines {
  public:
    void write(const Result<Json>& answer, const std::optional<Json>& id) {
        const std::string line = encode_answer(answer, id ? &*id : nullptr);
        std::lock_guard guard(lock_);
        std::cout << line << std::endl;
    }

  private:
    std::mutex lock_;
};

void serve_line(const CommandTable& table, const std::string& line, AppContext& app,
                CommandExecutor& background, AnswerLines& answers) {
    auto request = parse_bridge_request(line);
    if (!request)
        return answers.write(fail(request.error()), std::nullopt);
    const Command* command = find_command(table, request->command);
    if (!command || command->thread != CommandThread::background)
        return answers.write(dispatch(table, request->command, request->args, app), request->id);
    // On the background thread in every case, so background commands never overlap. Without an
    // id the runner waits for the answer, which keeps the answers in request order.
    auto answered = std::make_shared<std::promise<void>>();
    auto queued = background.submit(std::move(request->command), std::move(request->args),
                                    [&answers, answered, id = request->id](Result<Json> answer) {
                                        answers.write(answer, id);
                                        answered->set_value();
                                    });
    if (!queued)
        return answers.write(fail(queued.error()), request->id);
    if (!request->id)
        answered->get_future().wait();
}

} // namespace

int main(int argc, char** argv) {
    init_i18n(locale_folder(".."));
    const auto options = parse_command_line({argv + std::min(argc, 1), argv + argc}, false);
    switch (options.action) {
    case ParsedCommandLine::Action::help:
        std::cout << commands_usage() << std::flush;
        return 0;
    case ParsedCommandLine::Action::version:
        std::cout << version_text("tessary-commands") << std::flush;
        return 0;
    case ParsedCommandLine::Action::usage_error:
        std::cerr << usage_error_text("tessary-commands", options.error) << std::flush;
        return usage_error_status;
    case ParsedCommandLine::Action::run:
    case ParsedCommandLine::Action::background: // the desktop application's only
    case ParsedCommandLine::Action::quit:
        break;
    }
    // A client that goes away must not kill the runner mid-answer.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    HeadlessWindowHost windows(std::cerr);
    AppContext app;
    app.windows = &windows;
    app.resource_folder = resource_folder;
    const CommandTable table = build_command_table();
    CommandExecutor background(table, app);
    app.background_waiting = [&background] { return background.waiting(); };
    AnswerLines answers;
    std::string line;
    while (read_request_line(std::cin, line))
        serve_line(table, line, app, background, answers);
    background.close(true);
    return 0;
}
