// The command lines of both programs: `--help` and `--version` answered before anything else
// starts (no display, no standard input), an unknown option refused with one line and exit
// status 2, and what `tessary-desktop` is asked to do: open files, run in the background or quit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessary {

inline constexpr int usage_error_status = 2;

struct ParsedCommandLine {
    // background: run the background service instead of a window; quit: end the running
    // application and its background service.
    enum class Action { run, help, version, usage_error, background, quit };
    Action action = Action::run;
    std::vector<std::string> files; // operands in order, as given
    std::string error;              // for usage_error: one line, without the program name
};

// `arguments` excludes the program name. "--" ends the options, so a file named "-x" can be
// given as "-- -x"; a lone "-" is an operand. `desktop` is the desktop application's command
// line, which takes files, --background and --quit (neither of them with files); without it every
// operand is an error.
ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments, bool desktop);

// "tessary-desktop 0.1.9" and the like, one line with its newline.
std::string version_text(std::string_view program);

std::string desktop_usage();
std::string commands_usage();

// One line: "<program>: <error> (see <program> --help)\n"
std::string usage_error_text(std::string_view program, std::string_view error);

} // namespace tessary
