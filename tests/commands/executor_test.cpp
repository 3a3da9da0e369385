// The command thread: order, isolation of faulty bodies, floods and closing, with real threads.
#include "commands/app_context.hpp"
#include "commands/executor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessary {
namespace {

// What the command thread did, in the order it did it.
class Log {
  public:
    // The entry is added and the waiter woken under the same lock, so a waiter cannot miss an
    // entry between checking the count and going to sleep.
    void add(std::string entry) {
        std::lock_guard guard(lock_);
        entries_.push_back(std::move(entry));
        changed_.notify_all();
    }
    // Blocks until at least this many entries exist and returns a copy of all of them, which may
    // be more than were asked for. There is no time limit: an answer that never comes shows as a
    // test that hangs.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return entries_.size() >= count; });
        return entries_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// Makes a completion that writes the answer to the log: "echo -> "fast"" for a value, which is
// dumped as JSON and so keeps its quotes, or "echo -> error: ..." for a failure. It holds the log
// by reference, so the log has to outlive the executor's last answer.
CommandExecutor::Completion record(Log& log, std::string request) {
    return [&log, request](Result<Json> answer) {
        log.add(request + " -> " + (answer ? answer->dump() : "error: " + answer.error()));
    };
}

// `slow` waits until the test opens its gate; `echo` answers its argument; `throws` throws what
// its argument names; every body notes that it started.
struct Fixture {
    // The bodies below capture this object and its log. Each test therefore declares the fixture
    // before the executor, so that the executor is destroyed first, while all it uses still
    // exists.
    Log log;
    std::promise<void> gate;
    // A promise gives out its future only once, so it is shared to let the slow body wait on it in
    // any run. Once the gate is open it stays open.
    std::shared_future<void> opened = gate.get_future().share();
    CommandTable table;
    AppContext app;

    Fixture() {
        table.push_back({"slow", {}, CommandThread::serial, [this](const Json&, AppContext&) {
                             // Logged before the wait, so a test can tell that the command has
                             // left the queue and is now holding up the command thread.
                             log.add("slow started");
                             opened.wait();
                             return Result<Json>("slow done");
                         }});
        table.push_back({"echo",
                         {{"value", decode_text}},
                         CommandThread::serial,
                         [this](const Json& args, AppContext&) -> Result<Json> {
                             log.add("echo started");
                             return args["value"];
                         }});
        table.push_back({"throws",
                         {{"what", decode_text}},
                         CommandThread::serial,
                         [](const Json& args, AppContext&) -> Result<Json> {
                             const auto what = args["what"].get<std::string>();
                             if (what == "runtime")
                                 throw std::runtime_error("the disk caught fire");
                             if (what == "memory")
                                 throw std::bad_alloc();
                             if (what == "json")
                                 return args["what"].get<int>(); // a throwing library call
                             // An int is no std::exception and carries no text, so this case needs
                             // a handler that catches everything.
                             throw 42;
                         }});
    }
};

TEST(CommandExecutor, SlowCommandThenFastOneAnswerInThatOrder) {
    Fixture f;
    CommandExecutor executor(f.table, f.app);
    ASSERT_TRUE(executor.submit("slow", Json::object(), record(f.log, "slow")));
    ASSERT_TRUE(executor.submit("echo", {{"value", "fast"}}, record(f.log, "echo")));
    // Once this returns, the slow command is running and the fast one is waiting behind it. Only
    // then is the gate opened, so the order seen below comes from the queue and not from lucky
    // timing.
    f.log.wait_for(1);
    f.gate.set_value();
    EXPECT_EQ(f.log.wait_for(4), (std::vector<std::string>{"slow started", "slow -> \"slow done\"",
                                                           "echo started", "echo -> \"fast\""}));
}

TEST(CommandExecutor, BodyThatThrowsAnswersAnErrorAndTheNextCommandIsServed) {
    Fixture f;
    CommandExecutor executor(f.table, f.app);
    for (const char* what : {"runtime", "memory", "json", "other"})
        ASSERT_TRUE(executor.submit("throws", {{"what", what}}, record(f.log, what)));
    ASSERT_TRUE(executor.submit("echo", {{"value", "still here"}}, record(f.log, "echo")));
    // Six entries: four errors, because "throws" does not log its start, and then the start and
    // the answer of echo. The error quotes the exception's text where there is one; the thrown int
    // leaves only the general sentence.
    EXPECT_EQ(f.log.wait_for(6),
              (std::vector<std::string>{
                  "runtime -> error: The command failed unexpectedly: the disk caught fire",
                  "memory -> error: The command failed unexpectedly: std::bad_alloc",
                  "json -> error: The command failed unexpectedly: [json.exception.type_error.302] "
                  "type must be number, but is string",
                  "other -> error: The command failed unexpectedly.", "echo started",
                  "echo -> \"still here\""}));
}

TEST(CommandExecutor, UnknownAndIllTypedRequestsAreAnsweredInTheirTurn) {
    Fixture f;
    CommandExecutor executor(f.table, f.app);
    ASSERT_TRUE(executor.submit("slow", Json::object(), record(f.log, "slow")));
    // Submitting succeeds even for a name that the table does not have. The check happens when its
    // turn comes, so the error arrives through the completion, after the slow command's answer.
    ASSERT_TRUE(executor.submit("nothing", Json::object(), record(f.log, "nothing")));
    // A number where text is expected. No "echo started" appears below, so the body was not
    // entered.
    ASSERT_TRUE(executor.submit("echo", {{"value", 5}}, record(f.log, "echo")));
    f.gate.set_value();
    EXPECT_EQ(
        f.log.wait_for(4),
        (std::vector<std::string>{
            "slow started", "slow -> \"slow done\"", "nothing -> error: Command nothing not found",
            "echo -> error: invalid args `value` for command `echo`: invalid type: integer "
            "`5`, expected a string"}));
}

TEST(CommandExecutor, FloodFromSeveralThreadsIsAnsweredInArrivalOrder) {
    Fixture f;
    CommandExecutor executor(f.table, f.app);
    std::mutex order_lock;
    std::vector<std::string> submitted;
    std::vector<std::thread> pages;
    for (int page = 0; page < 4; ++page) {
        pages.emplace_back([&, page] {
            for (int i = 0; i < 150; ++i) {
                const std::string value = std::to_string(page) + "." + std::to_string(i);
                // Held across both the submit and the note of it. Otherwise another thread could
                // submit in between, and the noted order would differ from the order in the queue.
                std::lock_guard guard(order_lock);
                ASSERT_TRUE(executor.submit("echo", {{"value", value}}, record(f.log, value)));
                submitted.push_back(value);
            }
        });
    }
    for (auto& page : pages)
        page.join();
    // Four pages with 150 requests each make 600, and each leaves two entries, its start and its
    // answer.
    auto entries = f.log.wait_for(2 * 600);
    std::vector<std::string> answered;
    for (const auto& entry : entries) {
        // Cuts an answer back to its request: from "2.17 -> "2.17"" the part before the first
        // space, 2.17, is kept.
        if (entry != "echo started")
            answered.push_back(entry.substr(0, entry.find(' ')));
    }
    EXPECT_EQ(answered, submitted);
}

TEST(CommandExecutor, FullQueueRefusesAtOnceAndServesEverythingItAccepted) {
    Fixture f;
    CommandExecutor executor(f.table, f.app);
    ASSERT_TRUE(executor.submit("slow", Json::object(), record(f.log, "slow")));
    f.log.wait_for(1); // the slow command is running, so the queue is empty
    constexpr auto capacity = CommandExecutor::queue_capacity;
    // "nothing" is not in the table, so these requests are answered with an error, but each still
    // takes a place in the queue and logs "queued" when its turn comes.
    for (std::size_t i = 0; i < capacity; ++i)
        ASSERT_TRUE(
            executor.submit("nothing", Json::object(), [&](Result<Json>) { f.log.add("queued"); }));
    bool refused_called = false;
    // The refusal is the return value of submit. The completion of a refused request must not be
    // called as well, or the caller would get two answers.
    auto refused =
        executor.submit("echo", {{"value", "x"}}, [&](Result<Json>) { refused_called = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CommandExecutor::busy_text);
    f.gate.set_value();
    // The slow command leaves two entries and each queued request one, so 2 + capacity entries
    // mean that everything accepted was answered.
    EXPECT_EQ(f.log.wait_for(2 + capacity).back(), "queued");
    ASSERT_TRUE(executor.submit("echo", {{"value", "last"}}, record(f.log, "last")));
    // Two more entries for the start and the answer of the last echo, which shows that the
    // executor takes requests again once the queue has drained.
    EXPECT_EQ(f.log.wait_for(4 + capacity).back(), "last -> \"last\"");
    EXPECT_FALSE(refused_called);
}

TEST(CommandExecutor, ClosingFinishesTheRunningCommandAndAnswersTheWaitingOnes) {
    Fixture f;
    CommandExecutor executor(f.table, f.app);
    ASSERT_TRUE(executor.submit("slow", Json::object(), record(f.log, "slow")));
    ASSERT_TRUE(executor.submit("echo", {{"value", "late"}}, record(f.log, "late")));
    f.log.wait_for(1);
    // Closing goes on a thread of its own, because this one has to open the gate for the command
    // that is still running.
    std::thread closer([&] { executor.close(); });
    // Once closing, new requests are refused as such; only then may the running command end.
    for (;;) {
        // A probe sent before the closing has begun may be accepted. Its completion does nothing,
        // so it leaves no entry and the log below still has exactly three. A probe refused because
        // the queue is full has another text and the loop goes on.
        auto probe = executor.submit("nothing", Json::object(), [](Result<Json>) {});
        if (!probe && probe.error() == CommandExecutor::closing_text)
            break;
        std::this_thread::yield();
    }
    f.gate.set_value();
    closer.join();
    // The waiting echo gets its answer without having been started: there is no "echo started" in
    // the log.
    EXPECT_EQ(f.log.wait_for(3),
              (std::vector<std::string>{"slow started", "slow -> \"slow done\"",
                                        "late -> error: The application is closing."}));
    // Closing a second time has to return as well, with nothing left to finish.
    executor.close();
}

} // namespace
} // namespace tessary
