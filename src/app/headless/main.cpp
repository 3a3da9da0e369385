// tessary-commands: the headless command runner. One JSON request per line on standard input,
// {"command": "<name>", "args": {...}}; exactly one answer line per request on standard output,
// {"ok": <result>} or {"error": "<text>"}, flushed at once. Runs until end of input, so loopback
// servers started by a request stay up until then. `--help` and `--version` answer without
// reading standard input; any other argument is refused with exit status 2. A line larger than the
// JSON size limit is answered with an error without being held whole.
#include "app/all_commands.hpp"
#include "app/command_line.hpp"
#include "app/headless/headless_host.hpp"
#include "app/resources.hpp"
#include "commands/app_context.hpp"
#include "commands/bridge_request.hpp"

#include <algorithm>
#include <csignal>
#include <iostream>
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

Result<Json> answer_line(const CommandTable& table, const std::string& line, AppContext& app) {
    auto request = parse_bridge_request(line);
    if (!request)
        return fail(request.error());
    return dispatch(table, request->command, request->args, app);
}

} // namespace

int main(int argc, char** argv) {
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
    std::string line;
    while (read_request_line(std::cin, line)) {
        std::cout << encode_answer(answer_line(table, line, app)) << std::endl;
    }
    return 0;
}
