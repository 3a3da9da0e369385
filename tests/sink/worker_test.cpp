// The worker call and the Sink commands through the headless runner, against purpose-built fake
// workers run as real child processes by the system's python3.
#include "support/sample_installation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace tessary {
namespace {

using namespace tessary::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A worker script: `sub` is the subcommand; `out` and `err` are the binary standard streams.
std::string worker(std::string_view body) {
    // The prologue comes first, so a body can use `sub`, `out` and `err` at once, and it must
    // start at column zero because it is pasted in at module level. The binary streams let a body
    // write bytes that are not valid UTF-8. A script started without a subcommand would stop at
    // `sys.argv[1]`.
    return "import json, os, sys\nsub = sys.argv[1]\nout = sys.stdout.buffer\n"
           "err = sys.stderr.buffer\n" +
           std::string(body) + "\n";
}

// Gives back the whole answer, with its "ok" or "error" key, so callers can compare success and
// failure alike. `env` holds NAME=value entries for the runner.
Json status_of(const fs::path& installation, const std::vector<std::string>& env = {}) {
    return run_command(request("sink_status", {{"instancePath", installation.string()}}), env);
}

// A failed exit or a signal answers with the error stream, trimmed at both ends only: '  first\n
// second  \n' becomes "first\n second". Blank or missing text gives the fixed "could not start"
// message. The byte 0xFF is replaced by U+FFFD in error text, but makes a status answer invalid.
// After exit code 0 the error stream is ignored, and the output must hold exactly one JSON value
// of any type.
TEST(SinkStatus, PassesTheWorkerAnswerOrItsFailureOn) {
    // `body` is Python source for worker(). The two oversized answers are valid JSON, so only a
    // depth or size limit can refuse them: one nests 200000 arrays, the other is 16777216 letters
    // plus 9 bytes of wrapping, just over 16 MiB.
    struct Case {
        std::string body;
        Json answer;
    } cases[] = {
        {"err.write(b'The Sink is busy.\\n'); sys.exit(1)", error_answer("The Sink is busy.")},
        {"err.write(b'  first\\n second  \\n'); sys.exit(2)", error_answer("first\n second")},
        {"err.write(b' \\n\\t '); sys.exit(1)", error_answer("The Sink could not start.")},
        {"sys.exit(5)", error_answer("The Sink could not start.")},
        {"os.kill(os.getpid(), 9)", error_answer("The Sink could not start.")},
        {"err.write(b'bad \\xff byte'); sys.exit(1)", error_answer("bad \xEF\xBF\xBD byte")},
        {"pass", error_answer("The Sink returned an invalid status update.")},
        {"out.write(b'{\"sink_path\": '); ",
         error_answer("The Sink returned an invalid status update.")},
        {"out.write(b'{\"name\": \"\\xff\"}')",
         error_answer("The Sink returned an invalid status update.")},
        {"out.write(b'{} {}')", error_answer("The Sink returned an invalid status update.")},
        {"out.write(b'[1, \"two\"]')", Json{{"ok", {1, "two"}}}},
        {"out.write(b'null')", Json{{"ok", nullptr}}},
        {"out.write(b'[' * 200000 + b']' * 200000)",
         error_answer("The Sink's answer is too deeply nested.")},
        {"out.write(b'{\"a\": \"' + b'x' * (16 * 1024 * 1024) + b'\"}')",
         error_answer("The Sink's answer is too large.")},
        {"out.write(b'\\n  {\"a\": 1}\\n\\n'); err.write(b'noise'); sys.exit(0)",
         Json{{"ok", {{"a", 1}}}}},
    };
    // Each case gets a folder and a worker of its own, so nothing an earlier worker left can
    // affect the next.
    for (const auto& c : cases) {
        TempFolder temp;
        auto installation = make_installation_with_worker(temp / "tessary", worker(c.body));
        EXPECT_EQ(status_of(installation), c.answer) << c.body;
    }
}

TEST(SinkStatus, KeepsTheWorkerKeyOrderAndRunsItInTheInstallation) {
    TempFolder temp;
    // The worker records how it was called before it answers. `call.json` is a relative name, so
    // the file lands in the installation only if the worker was started there. `sys.stdin.read()`
    // returns only at end of file, so an input left open would hang the call.
    auto installation = make_installation_with_worker(
        temp / "tessary",
        worker("json.dump({'argv': sys.argv, 'cwd': os.getcwd(),\n"
               "           'env': os.environ.get('TESSARY_PROBE'),\n"
               "           'stdin': sys.stdin.read()}, open('call.json', 'w'))\n"
               "out.write(b'{\"worker_running\": false, \"sink_path\": \"/s\", \"jobs\": "
               "[{\"status\": \"queued\", \"name\": \"b\"}], \"zeta\": 1, \"alpha\": 2}')"));
    // The variable is set on the runner, so seeing it in the worker proves it passed through both
    // process starts.
    auto answer = run_commands({request("sink_status", {{"instancePath", installation.string()}})},
                               {"TESSARY_PROBE=inherited"});
    // An assertion, because the next check indexes the first answer.
    ASSERT_EQ(answer.size(), 1u);
    // Json keeps insertion order, so the dump shows the order that reached the page.
    EXPECT_EQ(
        answer[0].dump(),
        R"({"ok":{"worker_running":false,"sink_path":"/s","jobs":[{"status":"queued","name":"b"}],"zeta":1,"alpha":2}})");
    Json call = Json::parse(read_text(installation / "call.json"));
    // `sys.argv` leaves out the interpreter, so the first entry is the script, given by its full
    // path.
    EXPECT_EQ(call["argv"],
              Json({(installation / "scripts/sink.py").string(), "status", "--json"}));
    // `os.getcwd()` reports a path with symlinks resolved, so this equality also needs a temporary
    // folder whose path contains none.
    EXPECT_EQ(call["cwd"], installation.string());
    EXPECT_EQ(call["env"], "inherited");
    EXPECT_EQ(call["stdin"], "");
}

TEST(SinkStatus, SurvivesHugeOutputOnBothStreams) {
    // Both outputs are far larger than a pipe holds, so the worker blocks in its write until
    // someone reads. A caller that waited for the exit before reading would never return.
    TempFolder temp;
    // 8 MB of error text before a failure: drained without blocking, the message is capped.
    auto failing = make_installation_with_worker(
        temp / "failing", worker("err.write(b'x' * 8_000_000); sys.exit(1)"));
    Json answer = status_of(failing);
    ASSERT_TRUE(answer.contains("error"));
    const std::string message = answer["error"];
    EXPECT_THAT(message, StartsWith("xxxxxxxx"));
    // The cap is 65536 bytes, out of the 8000000 written.
    EXPECT_LE(message.size(), 64u * 1024u);
    // A large status answer next to a large error stream passes through whole.
    auto large = make_installation_with_worker(
        temp / "large", worker("err.write(b'e' * 4_000_000)\n"
                               "out.write(json.dumps({'jobs': [{'name': 'n%d' % i}\n"
                               "    for i in range(100000)]}).encode())"));
    // The worker fills its error stream before it writes any answer, so reading standard output to
    // its end first would block both sides. The answer is about 2 MB (100000 entries of some 20
    // bytes), well below the size refused in the table above.
    Json big = status_of(large);
    ASSERT_TRUE(big.contains("ok")) << big.dump().substr(0, 200);
    EXPECT_EQ(big["ok"]["jobs"].size(), 100000u);
    // The last entry shows that the tail arrived too.
    EXPECT_EQ(big["ok"]["jobs"][99999]["name"], "n99999");
}

TEST(SinkStatus, WaitsForAWorkerThatDoesNotExit) {
    // There is no time limit: the call waits for as long as the worker runs, and answers as soon
    // as it ends (here killed from outside, with nothing on its error stream).
    TempFolder temp;
    // The process id is written under another name and then renamed. The rename is atomic, so the
    // thread that polls for `pid` can never read an empty or half-written number.
    auto installation = make_installation_with_worker(
        temp / "tessary", worker("open('pid.tmp', 'w').write(str(os.getpid()))\n"
                                 "os.rename('pid.tmp', 'pid')\n"
                                 "import time\n"
                                 "while True: time.sleep(1)"));
    // The kill needs a thread of its own because run_command blocks this one until the worker
    // ends.
    std::thread killer([&] {
        while (!fs::exists(installation / "pid"))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Leaves time for the call to be really waiting on the worker before the signal comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(std::stoi(read_text(installation / "pid")), SIGTERM);
    });
    EXPECT_EQ(run_command(request("open_sink", {{"instancePath", installation.string()}})),
              error_answer("The Sink could not start."));
    // The thread refers to `installation`, so it must end before that goes out of scope;
    // destroying a thread that is still joinable would also terminate the test program.
    killer.join();
}

TEST(SinkStatus, AnswersWhenTheWorkerEndsLeavingAChildBehind) {
    // The worker's child inherits both output pipes and lives until the test creates the flag,
    // which it does only after the answer came: waiting for the pipes would never end. It also
    // stops once the folder is gone, in case it misses the flag before the removal.
    TempFolder temp;
    // Popen is given no redirection, which is how the shell gets the worker's pipes. The second
    // 'sh' becomes `$0`, so the installation folder is `$1`. The worker does not wait for this
    // child.
    auto installation = make_installation_with_worker(
        temp / "tessary",
        worker("import subprocess\n"
               "subprocess.Popen(['sh', '-c', 'while [ ! -e \"$1/flag\" ] && [ -d \"$1\" ]; do "
               "sleep 0.02; done', 'sh', os.getcwd()])\n"
               "out.write(b'{\"jobs\": []}')"));
    Json answer = status_of(installation);
    // Must stay after the call: with the flag there earlier, the child could close the pipes and
    // the test would pass even if the call waited for them.
    write_text(installation / "flag", "");
    EXPECT_EQ(answer, Json::parse(R"({"ok": {"jobs": []}})"));
}

TEST(SinkCommands, RefuseBeforeRunningTheWorker) {
    TempFolder temp;
    auto no_python = make_installation_with_worker(temp / "no-python", worker("pass"));
    fs::remove(no_python / ".venv/bin/python3");
    fs::remove(no_python / "scripts/sink.py"); // the interpreter is looked for first
    auto no_script = make_installation_with_worker(temp / "no-script", worker("pass"));
    fs::remove(no_script / "scripts/sink.py");
    // Something exists at the script's path here, but it is not a regular file, and that must
    // count as missing.
    auto folder_script = make_installation_with_worker(temp / "folder-script", worker("pass"));
    fs::remove(folder_script / "scripts/sink.py");
    fs::create_directory(folder_script / "scripts/sink.py");
    // The interpreter's path exists, so the lookup passes, and the failure comes only when the
    // system refuses to execute the file. Hence the system's own text in the expected error.
    auto broken_python = make_installation_with_worker(temp / "broken-python", worker("pass"));
    fs::remove(broken_python / ".venv/bin/python3");
    write_text(broken_python / ".venv/bin/python3", "not a program");
    write_text(temp / "a-file", "x");
    auto not_ready = make_installation_with_worker(temp / "not-ready", worker("pass"));
    fs::remove(not_ready / "local/db/tessary.sqlite");

    const std::string python_missing = "Tessary's local Python environment is missing.";
    const std::string needs_update =
        "This Tessary installation needs an update before it can import files.";
    // The path with a line break names no existing folder either, yet the character is what gets
    // reported, so the text of the path is checked before the disk.
    struct Case {
        std::string instance_path;
        std::string error;
    } cases[] = {
        {no_python.string(), python_missing},
        {no_script.string(), needs_update},
        {folder_script.string(), needs_update},
        {broken_python.string(), "Could not read the Sink: Permission denied"},
        {(temp / "missing").string(), "Could not find this Tessary installation."},
        {(temp / "a-file").string(), "This Tessary installation is not ready yet."},
        {not_ready.string(), "This Tessary installation is not ready yet."},
        {"   ", "Installation folder is required."},
        {temp.path().string() + "/line\nbreak",
         "Installation folder contains an unsupported character."},
    };
    // One runner for every request keeps this quick.
    std::vector<Json> requests;
    // Every case adds exactly four requests, one per command, and the check below relies on that
    // number: nine cases make 36 requests.
    for (const auto& c : cases) {
        for (const char* command : {"sink_status", "process_sink", "open_sink"})
            requests.push_back(request(command, {{"instancePath", c.instance_path}}));
        requests.push_back(request(
            "stage_sink_files", {{"instancePath", c.instance_path}, {"paths", {"/etc/hostname"}}}));
    }
    auto answers = run_commands(requests);
    ASSERT_EQ(answers.size(), requests.size());
    // Four requests in a row belong to one case: request 7, for example, is stage_sink_files on
    // `no_script`, and 7 / 4 gives case 1.
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(answers[i], error_answer(cases[i / 4].error)) << requests[i].dump();
    // The refused process_sink must not have created the state folder on its way.
    EXPECT_FALSE(fs::exists(no_script / "local/state"));
}

// A worker whose `process` writes to both streams in a known order.
const std::string logging_worker = worker(R"(
if sub == 'ensure':
    out.write(b'{"sink_path": "sink"}')
elif sub == 'process':
    tag = open('tag').read() if os.path.exists('tag') else 'run'
    for i in range(3):
        print(tag, 'out', i, flush=True)
        print(tag, 'err', i, file=sys.stderr, flush=True)
    open(tag + '.done', 'w').close()
)");

// There is no time limit, so wait only for a file that is sure to appear if the tested code works.
void wait_for_file(const fs::path& path) {
    while (!fs::exists(path))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(ProcessSink, AppendsBothStreamsOfEveryRunToOneLog) {
    TempFolder temp;
    auto installation = make_installation_with_worker(temp / "tessary", logging_worker);
    // Text already in the log shows that a run appends and does not truncate.
    write_text(installation / "local/state/sink-worker.log", "earlier run\n");
    const Json call = request("process_sink", {{"instancePath", installation.string()}});
    write_text(installation / "tag", "first");
    EXPECT_EQ(run_command(call), Json({{"ok", nullptr}}));
    // The answer can come while the worker is still running. Changing `tag` before the first run
    // is done could make that run read "second".
    wait_for_file(installation / "first.done");
    write_text(installation / "tag", "second");
    EXPECT_EQ(run_command(call), Json({{"ok", nullptr}}));
    wait_for_file(installation / "second.done");
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the last close land
    // The worker flushes after each line, so the exact alternation holds only if both streams go
    // straight to the same log. The JSON that `ensure` prints must not appear, since it is the
    // answer to the call and not log output.
    EXPECT_EQ(read_text(installation / "local/state/sink-worker.log"),
              "earlier run\n"
              "first out 0\nfirst err 0\nfirst out 1\nfirst err 1\nfirst out 2\nfirst err 2\n"
              "second out 0\nsecond err 0\nsecond out 1\nsecond err 1\nsecond out 2\n"
              "second err 2\n");
}

TEST(ProcessSink, GivesTheWorkerItsStreamsWhenTheRunnerHasNone) {
    // A runner started without standard output and error opens the log on descriptors 1 and 2
    // themselves; the worker must still get them as its streams.
    TempFolder temp;
    auto installation = make_installation_with_worker(temp / "tessary", logging_worker);
    const std::string input =
        request("process_sink", {{"instancePath", installation.string()}}).dump() + "\n";
    // The shell closes both descriptors and then replaces itself with the runner, whose path is
    // `$0`. Opening a file takes the lowest free descriptor, which is how the log can land on 1 or
    // 2.
    auto ran = run_process({.program = "/bin/sh",
                            .args = {"-c", "exec \"$0\" 1>&- 2>&-", runner_path().string()},
                            .stdin_data = input});
    ASSERT_TRUE(ran) << ran.error();
    // With its standard output closed the runner can deliver no answer, so the exit code and the
    // log are all there is to check.
    EXPECT_EQ(ran->exit_code, 0);
    wait_for_file(installation / "run.done");
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // let the last close land
    EXPECT_EQ(read_text(installation / "local/state/sink-worker.log"),
              "run out 0\nrun err 0\nrun out 1\nrun err 1\nrun out 2\nrun err 2\n");
}

TEST(ProcessSink, CreatesTheStateFolderOrSaysWhyItCannot) {
    TempFolder temp;
    auto fresh = make_installation_with_worker(temp / "fresh", logging_worker);
    fs::remove_all(fresh / "local/state");
    EXPECT_EQ(run_command(request("process_sink", {{"instancePath", fresh.string()}})),
              Json({{"ok", nullptr}}));
    wait_for_file(fresh / "run.done");
    EXPECT_TRUE(fs::is_regular_file(fresh / "local/state/sink-worker.log"));

    auto state_is_file = make_installation_with_worker(temp / "state-file", logging_worker);
    write_text(state_is_file / "local/state", "");
    // `value` falls back to an empty text, so an unexpected "ok" answer fails the match and does
    // not throw. Only the start is compared, because the reason follows it.
    Json answer = run_command(request("process_sink", {{"instancePath", state_is_file.string()}}));
    EXPECT_THAT(answer.value("error", ""), StartsWith("Could not prepare the import worker: "));

    auto log_is_folder = make_installation_with_worker(temp / "log-folder", logging_worker);
    fs::create_directories(log_is_folder / "local/state/sink-worker.log");
    EXPECT_EQ(run_command(request("process_sink", {{"instancePath", log_is_folder.string()}})),
              error_answer("Could not start the import log: Is a directory"));

    auto ensure_fails = make_installation_with_worker(
        temp / "ensure-fails", worker("err.write(b'No Sink today.'); sys.exit(1)"));
    EXPECT_EQ(run_command(request("process_sink", {{"instancePath", ensure_fails.string()}})),
              error_answer("No Sink today."));
    // `ensure` runs before the state folder is prepared, so its failure leaves the installation
    // untouched.
    EXPECT_FALSE(fs::exists(ensure_fails / "local/state"));
}

TEST(OpenSink, StartsXdgOpenWithTheSinkPathAsItsOnlyArgument) {
    TempFolder temp;
    // A fake xdg-open first on PATH records its arguments, one per line.
    make_executable(temp / "bin/xdg-open",
                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\"\n"
                    "mv \"$0.args.tmp\" \"$0.args\"\n");
    // The fake comes first so that it is the one found; the system folders stay on the path
    // because the script needs `mv`.
    const std::string path_env = "PATH=" + (temp / "bin").string() + ":/usr/bin:/bin";
    // Empty `args` means xdg-open must not be started at all. "INSTALL" stands for the
    // installation's path, which is known only inside the loop.
    struct Case {
        std::string ensure_answer;
        Json answer;
        std::string args;
    } cases[] = {
        {R"({"sink_path": "/somewhere/My Sink"})", Json({{"ok", nullptr}}), "/somewhere/My Sink\n"},
        {R"({"sink_path": "relative/sink"})", Json({{"ok", nullptr}}), "INSTALL/relative/sink\n"},
        {R"({"other": 1})", error_answer("The Sink path is unavailable."), ""},
        {R"({"sink_path": 7})", error_answer("The Sink path is unavailable."), ""},
        {R"({"sink_path": ""})", error_answer("The Sink path is unavailable."), ""},
        {R"(["sink_path"])", error_answer("The Sink path is unavailable."), ""},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        // The answer is pasted into a single-quoted Python literal, so it must contain no single
        // quote or backslash.
        auto installation = make_installation_with_worker(
            folder / "tessary", worker("out.write(b'" + c.ensure_answer + "')"));
        // Clears the previous case's record, which would otherwise satisfy the wait below at once.
        // Removing a file that does not exist is no error, so the first case passes here too.
        fs::remove(temp / "bin/xdg-open.args");
        EXPECT_EQ(run_command(request("open_sink", {{"instancePath", installation.string()}}),
                              {path_env}),
                  c.answer)
            << c.ensure_answer;
        if (c.args.empty()) {
            // Gives a wrongly started xdg-open time to leave its record before the check that
            // there is none.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(fs::exists(temp / "bin/xdg-open.args")) << c.ensure_answer;
            continue;
        }
        // The fake moves its finished record into place, so the file is complete once it exists. A
        // path split at the space in "My Sink" would show as two lines.
        wait_for_file(temp / "bin/xdg-open.args");
        std::string expected = c.args;
        // Replaces the 7 letters of the marker, so "INSTALL/relative/sink" expects a relative Sink
        // path to be resolved against the installation.
        if (expected.starts_with("INSTALL"))
            expected.replace(0, 7, installation.string());
        EXPECT_EQ(read_text(temp / "bin/xdg-open.args"), expected);
        // open_sink does not create the folder.
        EXPECT_FALSE(fs::exists(installation / "relative"));
    }
}

TEST(OpenSink, ReportsAMissingFileManager) {
    TempFolder temp;
    fs::create_directories(temp / "empty-bin");
    // The worker succeeds here, so the error can only come from looking up xdg-open on a path
    // whose single folder is empty.
    auto installation = make_installation_with_worker(
        temp / "tessary", worker("out.write(b'{\"sink_path\": \"/tmp\"}')"));
    EXPECT_EQ(run_command(request("open_sink", {{"instancePath", installation.string()}}),
                          {"PATH=" + (temp / "empty-bin").string()}),
              error_answer("Could not open the Sink: No such file or directory"));
}

TEST(SinkCommands, DecodeTheirArgumentsFirst) {
    EXPECT_EQ(run_command(request("open_sink", Json::object())),
              error_answer("invalid args `instancePath` for command `open_sink`: command "
                           "open_sink missing required key instancePath"));
    // Both arguments are wrong here, `paths` being a string, and the answer names `instancePath`:
    // the first bad argument is the one reported.
    EXPECT_EQ(run_command(request("stage_sink_files", {{"paths", "/a"}})),
              error_answer("invalid args `instancePath` for command `stage_sink_files`: command "
                           "stage_sink_files missing required key instancePath"));
    // "/x" is no installation, yet the answer is about `paths`, so all arguments are decoded
    // before the folder is looked at.
    EXPECT_EQ(run_command(request("stage_sink_files", {{"instancePath", "/x"}, {"paths", "/a"}})),
              error_answer("invalid args `paths` for command `stage_sink_files`: invalid type: "
                           "string \"/a\", expected a sequence"));
    // A null counts as a value of the wrong type, with a message different from that for an absent
    // key.
    EXPECT_EQ(run_command(request("sink_status", {{"instancePath", nullptr}})),
              error_answer("invalid args `instancePath` for command `sink_status`: invalid type: "
                           "null, expected a string"));
}

} // namespace
} // namespace tessary
