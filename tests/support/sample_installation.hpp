// Helpers for tests that work inside a Tessary installation: the repository's sample
// installation made by its own script, bare installations with a purpose-built fake worker or
// tool, and the headless command runner run as a child process with extra environment.
#pragma once

#include "common/json.hpp"
#include "common/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace tessary::testing {

inline fs::path source_dir() {
    return std::getenv("TESSARY_SOURCE_DIR");
}

inline fs::path runner_path() {
    return fs::path(std::getenv("TESSARY_BUILD_DIR")) / "tessary-commands";
}

inline void make_executable(const fs::path& path, std::string_view content) {
    write_text(path, content);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Makes the sample installation in `folder` with tests/fixtures/make-sample-installation.sh.
inline fs::path make_sample_installation(const fs::path& folder) {
    auto made = run_process({.program = source_dir() / "tests/fixtures/make-sample-installation.sh",
                             .args = {folder.string()}});
    EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
    return folder;
}

// A ready installation whose worker is `worker_source`, a Python script run by the system's
// /usr/bin/python3 through .venv/bin/python3, as the real worker is.
inline fs::path make_installation_with_worker(const fs::path& folder,
                                              std::string_view worker_source) {
    make_executable(folder / "bin/tessary", "#!/bin/sh\nexit 0\n");
    write_text(folder / "scripts/sink.py", worker_source);
    write_text(folder / "local/db/tessary.sqlite", "");
    fs::create_directories(folder / ".venv/bin");
    fs::create_symlink("/usr/bin/python3", folder / ".venv/bin/python3");
    return folder;
}

inline Json request(std::string_view command, Json args) {
    return Json{{"command", command}, {"args", std::move(args)}};
}

// Runs tessary-commands with `env` ("NAME=value") added to this process's environment, behind
// the optional `wrapper` command, and answers the parsed answer lines.
inline std::vector<Json> run_commands(const std::vector<Json>& requests,
                                      const std::vector<std::string>& env = {},
                                      const std::vector<std::string>& wrapper = {}) {
    ProcessSpec launch{.program = "/usr/bin/env"};
    launch.args = env;
    launch.args.insert(launch.args.end(), wrapper.begin(), wrapper.end());
    launch.args.push_back(runner_path().string());
    std::string input;
    for (const Json& line : requests)
        input += line.dump() + "\n";
    launch.stdin_data = input;
    auto output = run_process(launch);
    std::vector<Json> answers;
    if (!output) {
        ADD_FAILURE() << "runner did not start: " << output.error();
        return answers;
    }
    std::istringstream lines(output->out);
    for (std::string line; std::getline(lines, line);)
        answers.push_back(Json::parse(line));
    EXPECT_EQ(answers.size(), requests.size()) << output->err;
    return answers;
}

inline Json run_command(const Json& one, const std::vector<std::string>& env = {},
                        const std::vector<std::string>& wrapper = {}) {
    auto answers = run_commands({one}, env, wrapper);
    return answers.empty() ? Json() : answers.front();
}

inline Json error_answer(std::string_view text) {
    return Json{{"error", text}};
}

} // namespace tessary::testing
