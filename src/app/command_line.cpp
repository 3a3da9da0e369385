/*
 * Turns the arguments of either program into one ParsedCommandLine and holds the texts for help,
 * version and usage errors. The parser only decides; it prints nothing and starts nothing. One
 * pass over the arguments collects options and operands, and a refusal ends that pass at once,
 * while rules that need the whole line, such as a mode given together with files, are checked
 * after it. The parser's error sentence lacks the program name, which usage_error_text adds.
 */
#include "app/command_line.hpp"
#include "common/i18n.hpp"

namespace tessary {

ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments, bool desktop) {
    ParsedCommandLine parsed;
    // Once set, everything that follows is an operand, even "--help" or a second "--".
    bool options_ended = false;
    std::string mode; // --background or --quit
    // Builds a fresh result, so files and an action gathered before the error are not passed on.
    auto refuse = [](std::string error) {
        return ParsedCommandLine{ParsedCommandLine::Action::usage_error, {}, std::move(error)};
    };
    for (const std::string& argument : arguments) {
        // An empty argument fails the size test and counts as an operand, like "-".
        const bool is_option = !options_ended && argument.size() > 1 && argument[0] == '-';
        if (is_option && argument == "--") {
            options_ended = true;
        } else if (is_option && (argument == "--help" || argument == "-h")) {
            // The first of --help and --version wins, as with the GNU tools.
            if (parsed.action == ParsedCommandLine::Action::run)
                parsed.action = ParsedCommandLine::Action::help;
        } else if (is_option && argument == "--version") {
            if (parsed.action == ParsedCommandLine::Action::run)
                parsed.action = ParsedCommandLine::Action::version;
        } else if (is_option && desktop && (argument == "--background" || argument == "--quit")) {
            // Repeating the same mode is accepted; only the two different ones conflict.
            if (!mode.empty() && mode != argument)
                return refuse(tr_format(_("{option} and {other} cannot be combined"),
                                        {{"option", mode}, {"other", argument}}));
            mode = argument;
        } else if (is_option) {
            // Short options are not split into letters: "-hx" is refused as 'hx', not read as -h.
            // The loop also runs on after --help, so "--help --bogus" is a usage error.
            return refuse(
                argument.starts_with("--")
                    ? tr_format(_("unrecognized option '{option}'"), {{"option", argument}})
                    : tr_format(_("invalid option -- '{option}'"),
                                {{"option", argument.substr(1)}}));
        } else if (!desktop) {
            return refuse(
                tr_format(_("unexpected argument '{argument}'"), {{"argument", argument}}));
        } else {
            parsed.files.push_back(argument);
        }
    }
    // Help and version outrank a mode, so "--quit --help a.txt" shows the help instead of
    // complaining about the file.
    if (parsed.action != ParsedCommandLine::Action::run || mode.empty())
        return parsed;
    // Checked after the loop so that the order does not matter: "a.txt --quit" is refused just
    // like "--quit a.txt".
    if (!parsed.files.empty())
        return refuse(tr_format(_("{option} takes no files"), {{"option", mode}}));
    // A non-empty mode can only be one of two strings here, so whatever is not --quit is
    // --background.
    parsed.action =
        mode == "--quit" ? ParsedCommandLine::Action::quit : ParsedCommandLine::Action::background;
    return parsed;
}

std::string version_text(std::string_view program) {
    // TESSARY_VERSION must be a string literal, because it is joined to its neighbours at compile
    // time.
    return std::string(program) + " " TESSARY_VERSION "\n";
}

std::string desktop_usage() {
    return _(R"(Usage: tessary-desktop [OPTION]... [FILE]...
Tessary desktop wrapper -- native chrome around your own self-hosted instance.

Opens the Tessary window: your portal, your local installations, the demo and the
import monitor. Each FILE (photos, videos, documents, exports) is handed to the
import monitor as if it had been dropped on the window; when Tessary already
runs, the running window receives them and this command ends at once.

      --background  run only the background service, which imports from cards
                    and watched folders, without opening a window
      --quit        quit Tessary: close its windows and stop the background
                    service
  -h, --help        show this help and exit
      --version     show the version and exit

Environment:
  TESSARY_HOME      a Tessary installation folder to offer
  TESSARY_SITE_URL  a portal address that overrides the saved one

See tessary-desktop(1) for more.
)");
}

std::string commands_usage() {
    return _(R"(Usage: tessary-commands [OPTION]
Runs Tessary Desktop's commands without a window, for scripts and tests.

Reads one JSON request per line on standard input,
  {"command": "<name>", "args": {...}}
and writes exactly one answer line per request on standard output,
  {"ok": <result>}  or  {"error": "<text>"}
until the end of the input. Window operations are written to standard error.

  -h, --help     show this help and exit
      --version  show the version and exit

Environment: HOME, XDG_CONFIG_HOME, TESSARY_HOME and TESSARY_SITE_URL are read
as the desktop application reads them.

See tessary-commands(1) for the commands and their arguments.
)");
}

std::string usage_error_text(std::string_view program, std::string_view error) {
    // With "tessary-desktop" and "--quit takes no files" this gives "tessary-desktop: --quit takes
    // no files (see tessary-desktop --help)".
    return std::string(program) + ": " +
           tr_format(_("{error} (see {program} --help)"),
                     {{"error", error}, {"program", program}}) +
           "\n";
}

} // namespace tessary
