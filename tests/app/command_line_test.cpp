// Both programs' command lines as a terminal user meets them: --help and --version answer with no
// display and without reading standard input (a request waits there and must stay unanswered),
// and anything unknown is refused with one line and exit status 2.
#include "common/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace tessary {
namespace {

// Runs a table of invocations as real child processes and compares exit status, the beginning of
// standard output and the whole of standard error. Each CommandLineCase is one invocation;
// run_without_display launches it and returns what the child produced, and the test loop does the
// judging. TESSARY_BUILD_DIR must be set before the tests start, because both functions look for
// the programs in the folder it names.
struct CommandLineCase {
    std::string program;
    std::vector<std::string> args;
    int exit_code;
    std::string out_start; // the beginning of standard output
    std::string err;       // all of standard error
};

// A failed launch is recorded with EXPECT_TRUE because gtest's fatal assertions work only in
// functions returning void. The caller then gets a default ProcessOutput and goes on with its
// comparisons.
ProcessOutput run_without_display(const std::string& program,
                                  const std::vector<std::string>& args) {
    const std::string path = std::string(std::getenv("TESSARY_BUILD_DIR")) + "/" + program;
    ProcessSpec launch{"/usr/bin/env", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", path}};
    // The arguments go after the path, so env hands them to the program; before it, env would take
    // them as its own options.
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    // An answer to this request would contain {"ok":"linux"}, the text the test searches for to
    // tell whether the input was read.
    launch.stdin_data = "{\"command\":\"host_os\"}\n";
    auto done = run_process(launch);
    EXPECT_TRUE(done) << done.error();
    return done ? *done : ProcessOutput{};
}

TEST(CommandLine, HelpVersionAndUnknownOptions) {
    // The order of options matters in some rows: --version before --help prints the version, while
    // --help followed by a stray argument is still refused with status 2.
    const std::vector<CommandLineCase> cases = {
        {"tessary-commands", {"--help"}, 0, "Usage: tessary-commands [OPTION]\n", ""},
        {"tessary-commands", {"-h"}, 0, "Usage: tessary-commands [OPTION]\n", ""},
        {"tessary-commands", {"--version"}, 0, "tessary-commands 0.1.9\n", ""},
        {"tessary-commands", {"--version", "--help"}, 0, "tessary-commands 0.1.9\n", ""},
        {"tessary-commands",
         {"--verbose"},
         2,
         "",
         "tessary-commands: unrecognized option '--verbose' (see tessary-commands --help)\n"},
        {"tessary-commands",
         {"--help", "requests.txt"},
         2,
         "",
         "tessary-commands: unexpected argument 'requests.txt' (see tessary-commands --help)\n"},
        {"tessary-desktop", {"--help"}, 0, "Usage: tessary-desktop [OPTION]... [FILE]...\n", ""},
        {"tessary-desktop", {"photo.jpg", "-h"}, 0, "Usage: tessary-desktop", ""},
        {"tessary-desktop", {"--version"}, 0, "tessary-desktop 0.1.9\n", ""},
        {"tessary-desktop",
         {"-x", "--help"},
         2,
         "",
         "tessary-desktop: invalid option -- 'x' (see tessary-desktop --help)\n"},
        {"tessary-desktop", {"--quit", "--help"}, 0, "Usage: tessary-desktop", ""},
        {"tessary-desktop",
         {"--quit", "photo.jpg"},
         2,
         "",
         "tessary-desktop: --quit takes no files (see tessary-desktop --help)\n"},
        {"tessary-desktop",
         {"photo.jpg", "--background"},
         2,
         "",
         "tessary-desktop: --background takes no files (see tessary-desktop --help)\n"},
        {"tessary-desktop",
         {"--background", "--quit"},
         2,
         "",
         "tessary-desktop: --background and --quit cannot be combined (see tessary-desktop "
         "--help)\n"},
        {"tessary-commands",
         {"--quit"},
         2,
         "",
         "tessary-commands: unrecognized option '--quit' (see tessary-commands --help)\n"},
        {"tessary-desktop",
         {"--display=:0"},
         2,
         "",
         "tessary-desktop: unrecognized option '--display=:0' (see tessary-desktop --help)\n"},
    };
    for (const auto& c : cases) {
        const std::string build = std::getenv("TESSARY_BUILD_DIR");
        if (!std::filesystem::exists(build + "/" + c.program))
            continue; // built without the desktop application
        // Stays in force until the end of the iteration, so a failure inside run_without_display
        // also names the program and its first argument.
        SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.front()));
        ProcessOutput done = run_without_display(c.program, c.args);
        EXPECT_EQ(done.exit_code, c.exit_code);
        EXPECT_TRUE(done.out.starts_with(c.out_start)) << done.out;
        EXPECT_EQ(done.out.find(R"({"ok":"linux"})"), std::string::npos)
            << "standard input was read";
        EXPECT_EQ(done.err, c.err);
        // An empty out_start matches any output, so the prefix check above proves nothing for a
        // refused row; this one requires standard output to be empty.
        if (c.exit_code != 0) {
            EXPECT_EQ(done.out, "");
        }
    }
}

} // namespace
} // namespace tessary
