// Child processes for real: exit codes, signals, large outputs on both streams, standard input,
// start failures, descriptor hygiene and background starts that leave no zombie behind.
#include "common/process.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tessary {
namespace {

using tessary::testing::read_text;
using tessary::testing::TempFolder;
using tessary::testing::write_text;

ProcessSpec shell(std::string script, std::vector<std::string> extra = {}) {
    ProcessSpec launch{.program = "/bin/sh", .args = {"-c", std::move(script), "sh"}};
    launch.args.insert(launch.args.end(), extra.begin(), extra.end());
    return launch;
}

// Waits (without a deadline of its own: ctest's timeout ends a hang) until `done` holds.
template <class F> void wait_until(F done) {
    while (!done())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Children of this process that have exited but were not reaped.
std::vector<int> zombie_children() {
    std::vector<int> zombies;
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string status = read_text(entry.path() / "status");
        if (status.find("\nPPid:\t" + me + "\n") != std::string::npos &&
            status.find("\nState:\tZ") != std::string::npos)
            zombies.push_back(std::stoi(entry.path().filename().string()));
    }
    return zombies;
}

TEST(RunProcess, ReportsExitCodesAndSignals) {
    struct Case {
        std::string script;
        int exit_code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 1", 1},
        {"exit 42", 42},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        auto output = run_process(shell(c.script));
        ASSERT_TRUE(output) << c.script << ": " << output.error();
        EXPECT_EQ(output->exit_code, c.exit_code) << c.script;
    }
}

TEST(RunProcess, CapturesMegabytesOnBothStreamsWithoutBlocking) {
    // Interleaved writes larger than any pipe buffer: a reader that drains one stream at a time
    // deadlocks here.
    auto output = run_process({"python3",
                               {"-c", "import sys\n"
                                      "for i in range(80):\n"
                                      "    sys.stdout.write('o' * 65536); sys.stdout.flush()\n"
                                      "    sys.stderr.write('e' * 65536); sys.stderr.flush()\n"}});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_code, 0);
    EXPECT_EQ(output->out, std::string(80 * 65536, 'o'));
    EXPECT_EQ(output->err, std::string(80 * 65536, 'e'));
}

TEST(RunProcess, KeepsOnlyTheLimitButDrainsTheRest) {
    ProcessSpec launch = shell("head -c 3000000 /dev/zero | tr '\\0' x; "
                               "head -c 3000000 /dev/zero | tr '\\0' y >&2; exit 7");
    launch.out_limit = 10;
    launch.err_limit = 0;
    auto output = run_process(launch);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_code, 7);
    EXPECT_EQ(output->out, "xxxxxxxxxx");
    EXPECT_EQ(output->err, "");
}

TEST(RunProcess, FeedsStandardInputOrClosesIt) {
    std::string big(3 * 1024 * 1024, 'i');
    for (std::size_t i = 0; i < big.size(); i += 997)
        big[i] = static_cast<char>('a' + i % 26);
    ProcessSpec echo{.program = "cat"};
    echo.stdin_data = big;
    auto echoed = run_process(echo);
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->out, big);

    // Without data the child reads end of file at once instead of waiting on a terminal.
    auto closed = run_process({.program = "cat"});
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(closed->exit_code, 0);
    EXPECT_EQ(closed->out, "");

    // A child that ignores its input and exits: the writer sees a broken pipe, not a signal.
    ProcessSpec deaf = shell("exec 0<&-; echo gone; exit 3");
    deaf.stdin_data = big;
    auto ignored = run_process(deaf);
    ASSERT_TRUE(ignored) << ignored.error();
    EXPECT_EQ(ignored->exit_code, 3);
    EXPECT_EQ(ignored->out, "gone\n");
}

TEST(RunProcess, PassesArgumentsAndWorkingFolderUnchanged) {
    TempFolder temp;
    std::vector<std::string> args = {"", "two words", "line\nbreak", "caf\xc3\xa9", "-x", "$HOME"};
    ProcessSpec launch = shell("pwd; printf '%s|' \"$@\"", args);
    launch.working_dir = temp.path();
    auto output = run_process(launch);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->out, temp.path().string() + "\n|two words|line\nbreak|caf\xc3\xa9|-x|$HOME|");
}

TEST(RunProcess, ReportsWhyAProgramCannotStart) {
    TempFolder temp;
    write_text(temp / "not-executable", "#!/bin/sh\necho hi\n");
    struct Case {
        ProcessSpec launch;
        std::string error;
    } cases[] = {
        {{.program = temp / "missing"}, "No such file or directory"},
        {{.program = "tessary-no-such-program-anywhere"}, "No such file or directory"},
        {{.program = temp / "not-executable"}, "Permission denied"},
        {{.program = temp.path()}, "Permission denied"},
        {{.program = "/bin/sh", .working_dir = temp / "no-such-folder"},
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto output = run_process(c.launch);
        ASSERT_FALSE(output) << c.launch.program;
        EXPECT_EQ(output.error(), c.error) << c.launch.program;
    }
    EXPECT_THAT(zombie_children(), ::testing::IsEmpty());
}

TEST(RunProcess, ChildSeesOnlyTheThreeStandardStreams) {
    // A descriptor opened without close-on-exec must still not reach the child.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    auto output = run_process({.program = "/bin/ls", .args = {"/proc/self/fd"}});
    ::close(leaky);
    ASSERT_TRUE(output) << output.error();
    // ls itself holds one descriptor (3) on the folder it lists.
    EXPECT_EQ(output->out, "0\n1\n2\n3\n");
}

TEST(RunProcess, EndsWithTheProgramWhileAChildItLeftHoldsThePipes) {
    TempFolder temp;
    // The left-behind child keeps both outputs open until the test creates the flag, which it
    // does only after run_process returned: waiting for the pipes to close would never end.
    // It also stops once the folder is gone, in case it misses the flag before the removal.
    ProcessSpec launch = shell("(while [ ! -e \"$1/flag\" ] && [ -d \"$1\" ]; do sleep 0.02; done; "
                               "echo late) &\n"
                               "head -c 200000 /dev/zero | tr '\\0' o; echo last; echo err >&2; "
                               "exit 4",
                               {temp.path().string()});
    launch.stdin_data = std::string(1 << 20, 'i'); // never read: must not hold the call either
    auto output = run_process(launch);
    write_text(temp / "flag", "");
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_code, 4);
    EXPECT_EQ(output->out, std::string(200000, 'o') + "last\n");
    EXPECT_EQ(output->err, "err\n");
    EXPECT_THAT(zombie_children(), ::testing::IsEmpty());
}

TEST(RunProcess, GivesTheChildItsStreamsWhenThisProcessHasNone) {
    // In a process started with 0-2 closed, the pipes take those numbers: the output pipe lands
    // on 0 and 1, so its write end already sits where the child's standard output belongs.
    TempFolder temp;
    const std::filesystem::path report = temp / "report";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(0);
        ::close(1);
        ::close(2);
        ProcessSpec launch = shell("cat; echo out; echo err >&2");
        launch.stdin_data = "in\n";
        auto output = run_process(launch);
        std::string text = output ? output->out + "|" + output->err : "failed: " + output.error();
        int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(read_text(report), "in\nout\n|err\n");
}

TEST(StartDetached, ReturnsAtOnceAndLeavesNoZombie) {
    TempFolder temp;
    // The child waits for a flag that the test creates only after start_detached returned, so a
    // start that waited for the child would never come back.
    ProcessSpec launch = shell("while [ ! -e flag ]; do sleep 0.02; done; echo $PPID > done");
    launch.working_dir = temp.path();
    ASSERT_TRUE(start_detached(launch));
    write_text(temp / "flag", "");
    wait_until([&] { return read_text(temp / "done").ends_with("\n"); });
    // The background child was not this process's child (init or a subreaper adopted it).
    EXPECT_NE(std::stoi(read_text(temp / "done")), ::getpid());
    EXPECT_THAT(zombie_children(), ::testing::IsEmpty());
}

TEST(StartDetached, AppendsBothStreamsToOneFileInWriteOrder) {
    TempFolder temp;
    write_text(temp / "log", "before\n");
    int out = ::open((temp / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    int err = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(err, 0);
    ProcessSpec launch = shell("echo one; echo two >&2; echo three; echo four >&2; echo end");
    auto started = start_detached(launch, {out, err});
    ::close(out);
    ::close(err);
    ASSERT_TRUE(started) << started.error();
    wait_until([&] { return read_text(temp / "log").ends_with("end\n"); });
    EXPECT_EQ(read_text(temp / "log"), "before\none\ntwo\nthree\nfour\nend\n");
}

TEST(StartDetached, ReportsExecFailures) {
    TempFolder temp;
    write_text(temp / "not-executable", "#!/bin/sh\n");
    struct Case {
        ProcessSpec launch;
        std::string error;
    } cases[] = {
        {{.program = temp / "missing"}, "No such file or directory"},
        {{.program = "tessary-no-such-program-anywhere"}, "No such file or directory"},
        {{.program = temp / "not-executable"}, "Permission denied"},
        {{.program = "/bin/sh", .working_dir = temp / "no-such-folder"},
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto started = start_detached(c.launch);
        ASSERT_FALSE(started) << c.launch.program;
        EXPECT_EQ(started.error(), c.error);
    }
    EXPECT_THAT(zombie_children(), ::testing::IsEmpty());
}

} // namespace
} // namespace tessary
