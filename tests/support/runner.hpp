// The headless command runner, tessary-commands, as the tests start it: once over a batch of
// request lines, or as a session that answers one request at a time while the test talks to what
// the runner started (a loopback site, a staging in progress).
#pragma once

#include "common/json.hpp"
#include "common/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tessary::testing {

inline fs::path runner_path() {
    return fs::path(std::getenv("TESSARY_BUILD_DIR")) / "tessary-commands";
}

inline Json request(std::string_view command, Json args) {
    return Json{{"command", command}, {"args", std::move(args)}};
}

inline Json error_answer(std::string_view text) {
    return Json{{"error", text}};
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs tessary-commands once over `input` (request lines) through /usr/bin/env, so `env` may hold
// "NAME=value" and "-u" "NAME" arguments, behind the optional `wrapper` command.
inline ProcessOutput run_runner(std::string input, const std::vector<std::string>& env = {},
                                const std::vector<std::string>& wrapper = {}) {
    ProcessSpec launch{.program = "/usr/bin/env"};
    launch.args = env;
    launch.args.insert(launch.args.end(), wrapper.begin(), wrapper.end());
    launch.args.push_back(runner_path().string());
    launch.stdin_data = std::move(input);
    auto output = run_process(launch);
    if (!output) {
        ADD_FAILURE() << "runner did not start: " << output.error();
        return {};
    }
    return *output;
}

// The parsed answer lines of one run over `requests`; one per request.
inline std::vector<Json> run_commands(const std::vector<Json>& requests,
                                      const std::vector<std::string>& env = {},
                                      const std::vector<std::string>& wrapper = {}) {
    std::string input;
    for (const Json& line : requests)
        input += line.dump() + "\n";
    const ProcessOutput output = run_runner(std::move(input), env, wrapper);
    std::vector<Json> answers;
    for (const std::string& line : lines_of(output.out))
        answers.push_back(Json::parse(line));
    EXPECT_EQ(answers.size(), requests.size()) << output.err;
    return answers;
}

inline Json run_command(const Json& one, const std::vector<std::string>& env = {},
                        const std::vector<std::string>& wrapper = {}) {
    auto answers = run_commands({one}, env, wrapper);
    return answers.empty() ? Json() : answers.front();
}

// tessary-commands with its standard input and output connected to the test; what it started
// stays up until the session ends (end of input ends the runner).
class RunnerSession {
  public:
    RunnerSession() {
        const std::string program = runner_path().string();
        int to_child[2], from_child[2];
        EXPECT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::execl(program.c_str(), program.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = ::fdopen(to_child[1], "w");
        out_ = ::fdopen(from_child[0], "r");
    }
    RunnerSession(const RunnerSession&) = delete;
    RunnerSession& operator=(const RunnerSession&) = delete;
    ~RunnerSession() {
        std::fclose(in_);
        std::fclose(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    pid_t pid() const { return pid_; }

    // Sends one request and waits for its answer line; null when the runner has gone.
    Json ask(const Json& request) {
        send(request);
        return next_answer();
    }

    // Sends one request without waiting for an answer (a background command with an "id").
    void send(const Json& request) {
        const std::string line = request.dump() + "\n";
        std::fputs(line.c_str(), in_);
        std::fflush(in_);
    }

    // The next answer line, whichever request it answers; null when the runner has gone.
    Json next_answer() {
        std::string answer;
        for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';)
            answer.push_back(static_cast<char>(c));
        return answer.empty() ? Json(nullptr) : Json::parse(answer);
    }

  private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

} // namespace tessary::testing
