// Staging skips content that was already added: earlier in the same drop, before (the import
// history, also once the Sink was emptied), or waiting in the Sink; "Add them anyway" stages the
// skipped files once more; a history that cannot be read never stops a staging, costs it no more
// than a moment and is reported. Runs the real headless runner over real files, with the history
// in a private data folder of the test (reached through a link, on a full disk, held by another
// program, or shared by two stagings at once).
#include "common/lossless_path.hpp"
#include "common/unique_fd.hpp"
#include "sink/import_history.hpp"
#include "support/runner.hpp"
#include "support/sample_installation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tessary {
namespace {

using namespace tessary::testing;

// A worker whose `ensure` names the Sink "sink" and whose `status` lists the Sink.
const std::string listing_worker = R"(import json, os, sys
if sys.argv[1] == 'ensure':
    sys.stdout.write('{"sink_path": "sink"}')
elif sys.argv[1] == 'status':
    sys.stdout.write(json.dumps({'listing': sorted(os.listdir('sink'))}))
)";

struct Drops {
    TempFolder temp;
    fs::path installation = make_installation_with_worker(temp / "tessary", listing_worker);
    fs::path sink = installation / "sink";
    fs::path data = temp / "data";

    std::string path(const std::string& relative) const { return (temp / "drops" / relative); }
    Json stage_request(const std::vector<std::string>& relative, bool add_anyway = false) const {
        Json paths = Json::array();
        for (const auto& name : relative)
            paths.push_back(path(name));
        Json args = {{"instancePath", installation.string()}, {"paths", paths}};
        if (add_anyway)
            args["addAnyway"] = true;
        return request("stage_sink_files", args);
    }
    Json stage(const std::vector<std::string>& relative, bool add_anyway = false) {
        return run_command(stage_request(relative, add_anyway), env());
    }
    std::vector<std::string> env() const { return {"XDG_DATA_HOME=" + data.string()}; }
    fs::path history_file() const {
        ScopedEnv scoped;
        scoped.set("XDG_DATA_HOME", data.string());
        return *import_history_file(*canonical_path(installation));
    }
};

// Writes `count` files of distinct content named "{prefix}{n}.jpg" in the drops folder and answers
// their relative paths.
std::vector<std::string> write_photos(const Drops& drops, const std::string& prefix, int count) {
    std::vector<std::string> written;
    for (int n = 0; n < count; ++n) {
        written.push_back(prefix + std::to_string(n) + ".jpg");
        write_text(drops.path(written.back()), "photo " + prefix + std::to_string(n));
    }
    return written;
}

// The Sink names the history holds, sorted, as a plain SQLite reader sees them.
std::vector<std::string> recorded_names(const fs::path& history) {
    std::vector<std::string> names;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(history.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT sink_name FROM imports ORDER BY sink_name", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW)
        names.emplace_back(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                           sqlite3_column_bytes(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return names;
}

// What one staging is to do before it runs.
enum class Before { nothing, empty_the_sink, damage_the_history, put_b_in_the_sink };

struct Step {
    std::vector<std::string> drop;
    std::vector<std::string> staged;                          // names in the Sink
    std::vector<std::pair<std::string, std::string>> skipped; // dropped file, reason
    Before before = Before::nothing;
    bool add_anyway = false;
    bool history_unreadable = false;
};

struct Case {
    const char* name;
    std::map<std::string, std::string> files; // relative path in the drops folder, content
    std::vector<Step> steps;
};

// Photos of one size apart from "b.jpg", so that sizes alone never decide.
const std::map<std::string, std::string> card = {
    {"DCIM/a.jpg", "photo A"},  {"DCIM/b.jpg", "photo B!"}, {"copy/a-copy.jpg", "photo A"},
    {"other/a.jpg", "photo Z"}, {"DCIM/c.jpg", "photo C"},
};

const Case cases[] = {
    {"the same file twice in one drop",
     card,
     {{.drop = {"DCIM/a.jpg", "DCIM/a.jpg"},
       .staged = {"a.jpg"},
       .skipped = {{"DCIM/a.jpg", "same_in_drop"}}}}},
    {"the same drop twice",
     card,
     {{.drop = {"DCIM/a.jpg", "DCIM/b.jpg"}, .staged = {"a.jpg", "b.jpg"}, .skipped = {}},
      {.drop = {"DCIM/a.jpg", "DCIM/b.jpg", "DCIM/c.jpg"},
       .staged = {"c.jpg"},
       .skipped = {{"DCIM/a.jpg", "added_before"}, {"DCIM/b.jpg", "added_before"}}}}},
    {"the same drop again after the Sink was emptied",
     card,
     {{.drop = {"DCIM/a.jpg", "DCIM/b.jpg"}, .staged = {"a.jpg", "b.jpg"}, .skipped = {}},
      {.drop = {"DCIM/a.jpg", "DCIM/b.jpg"},
       .staged = {},
       .skipped = {{"DCIM/a.jpg", "added_before"}, {"DCIM/b.jpg", "added_before"}},
       .before = Before::empty_the_sink}}},
    {"the same content under two names",
     card,
     {{.drop = {"DCIM/a.jpg", "copy/a-copy.jpg", "DCIM/c.jpg"},
       .staged = {"a.jpg", "c.jpg"},
       .skipped = {{"copy/a-copy.jpg", "same_in_drop"}}},
      {.drop = {"copy/a-copy.jpg"},
       .staged = {},
       .skipped = {{"copy/a-copy.jpg", "added_before"}}}}},
    {"the same name with other content of the same size",
     card,
     {{.drop = {"DCIM/a.jpg"}, .staged = {"a.jpg"}, .skipped = {}},
      {.drop = {"other/a.jpg"}, .staged = {"a-2.jpg"}, .skipped = {}}}},
    {"content waiting in the Sink that this history never saw",
     card,
     {{.drop = {"DCIM/a.jpg", "DCIM/b.jpg"},
       .staged = {"a.jpg"},
       .skipped = {{"DCIM/b.jpg", "waiting_in_sink"}},
       .before = Before::put_b_in_the_sink}}},
    {"a damaged history: nothing skipped, said once, the next history works",
     card,
     {{.drop = {"DCIM/a.jpg"}, .staged = {"a.jpg"}, .skipped = {}},
      {.drop = {"DCIM/a.jpg"},
       .staged = {"a-2.jpg"},
       .skipped = {},
       .before = Before::damage_the_history,
       .history_unreadable = true},
      {.drop = {"DCIM/a.jpg", "DCIM/c.jpg"},
       .staged = {"c.jpg"},
       .skipped = {{"DCIM/a.jpg", "added_before"}}}}},
    {"Add them anyway",
     card,
     {{.drop = {"DCIM/a.jpg", "DCIM/b.jpg"}, .staged = {"a.jpg", "b.jpg"}, .skipped = {}},
      {.drop = {"DCIM/a.jpg", "DCIM/b.jpg"},
       .staged = {},
       .skipped = {{"DCIM/a.jpg", "added_before"}, {"DCIM/b.jpg", "added_before"}}},
      {.drop = {"DCIM/a.jpg", "DCIM/b.jpg", "DCIM/a.jpg"},
       .staged = {"a-2.jpg", "b-2.jpg", "a-3.jpg"},
       .skipped = {},
       .add_anyway = true}}},
};

TEST(SkippingKnownContent, RunnerCases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drops drops;
        for (const auto& [relative, content] : c.files)
            write_text(drops.path(relative), content);
        int number = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("staging " + std::to_string(++number));
            switch (step.before) {
            case Before::nothing:
                break;
            case Before::empty_the_sink:
                for (const auto& entry : fs::directory_iterator(drops.sink))
                    fs::remove(entry.path());
                break;
            case Before::damage_the_history:
                write_text(drops.history_file(), "not a history at all");
                break;
            case Before::put_b_in_the_sink:
                write_text(drops.sink / "IMG_0002.JPG", c.files.at("DCIM/b.jpg"));
                break;
            }
            const Json answer = drops.stage(step.drop, step.add_anyway);
            ASSERT_TRUE(answer.contains("ok")) << answer.dump();
            const Json& ok = answer["ok"];
            EXPECT_EQ(ok["staged_files"], Json(step.staged));
            Json skipped = Json::array();
            for (const auto& [relative, reason] : step.skipped)
                skipped.push_back({{"path", drops.path(relative)}, {"reason", reason}});
            EXPECT_EQ(ok["skipped"], skipped);
            EXPECT_EQ(ok["stage_errors"], Json::array());
            if (step.history_unreadable)
                EXPECT_EQ(ok.value("import_history_error", ""), import_history_unreadable_text);
            else
                EXPECT_FALSE(ok.contains("import_history_error"));
        }
    }
}

// More files than are copied in one go: a repeat is found whether its first copy was named
// already or is still waiting for its name beside it, and the history holds every file named.
TEST(SkippingKnownContent, ManyFilesOfOneSizeWithRepeatsNearAndFar) {
    Drops drops;
    auto name = [](int i) { return "p" + std::to_string(1000 + i).substr(1) + ".jpg"; };
    std::vector<std::string> drop;
    for (int i = 0; i < 150; ++i) {
        const int content = i == 70 ? 65 : i % 100; // 70 repeats 65 closely, 100.. repeat 0..
        write_text(drops.path(name(i)), "photo " + std::to_string(1000 + content));
        drop.push_back(name(i));
    }
    Json staged = Json::array();
    Json skipped = Json::array();
    for (int i = 0; i < 150; ++i) {
        if (i == 70 || i >= 100)
            skipped.push_back({{"path", drops.path(name(i))}, {"reason", "same_in_drop"}});
        else
            staged.push_back(name(i));
    }
    const Json first = drops.stage(drop);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(first["ok"]["staged_files"], staged);
    EXPECT_EQ(first["ok"]["skipped"], skipped);
    EXPECT_EQ(first["ok"]["listing"], staged); // nothing else in the Sink, no temporary file
    const Json again = drops.stage(drop);
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"]["staged_files"], Json::array());
    ASSERT_EQ(again["ok"]["skipped"].size(), 150u);
    for (const Json& entry : again["ok"]["skipped"])
        EXPECT_EQ(entry["reason"], "added_before") << entry["path"];
}

TEST(SkippingKnownContent, SkippedPathsComeBackAsThePageSentThem) {
    Drops drops;
    // A folder whose name is not UTF-8, so the page sends the path as a file URI.
    const std::string odd = drops.path("caf\xe9/photo.jpg");
    write_text(odd, "photo");
    const Json args = {{"instancePath", drops.installation.string()},
                       {"paths", {lossless_path_text(odd)}}};
    const auto answers = run_commands(
        {request("stage_sink_files", args), request("stage_sink_files", args)}, drops.env());
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
    EXPECT_EQ(answers[1]["ok"]["skipped"],
              Json::array({{{"path", lossless_path_text(odd)}, {"reason", "added_before"}}}));
}

TEST(SkippingKnownContent, ForgettingTheInstallationLeavesTheHistory) {
    Drops drops;
    write_text(drops.path("a.jpg"), "photo A");
    ASSERT_TRUE(drops.stage({"a.jpg"}).contains("ok"));
    run_command(request("forget_instance", Json::object()), drops.env());
    const Json again = drops.stage({"a.jpg"});
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"]["skipped"].size(), 1u);
}

TEST(SkippingKnownContent, AFileIsRecordedOnlyOnceItHasItsNameInTheSink) {
    Drops drops;
    write_text(drops.path("a.jpg"), "photo A");
    // Every name the copy could take is taken, so it never gets one: nothing may be recorded.
    fs::create_directories(drops.sink);
    write_text(drops.sink / "a.jpg", "another photo");
    for (int n = 2; n <= 9999; ++n)
        write_text(drops.sink / ("a-" + std::to_string(n) + ".jpg"), "");
    const Json refused = drops.stage({"a.jpg"});
    EXPECT_EQ(refused, error_answer("Tessary could not choose a free name in the Sink."));
    fs::remove(drops.sink / "a-2.jpg");
    const Json answer = drops.stage({"a.jpg"});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["staged_files"], Json::array({"a-2.jpg"}));
}

// A data folder on another disk, reached through a link, keeps its history like any other.
TEST(SkippingKnownContent, TheHistoryWorksThroughALinkedDataFolder) {
    Drops drops;
    fs::create_directories(drops.temp / "other-disk/share");
    fs::create_directory_symlink(drops.temp / "other-disk/share", drops.data);
    const auto photos = write_photos(drops, "IMG_", 3);
    const Json first = drops.stage(photos);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_FALSE(first["ok"].contains("import_history_error"));
    EXPECT_EQ(first["ok"]["staged_files"].size(), 3u);

    const Json again = drops.stage(photos);
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_FALSE(again["ok"].contains("import_history_error"));
    EXPECT_EQ(again["ok"]["staged_files"], Json::array());
    ASSERT_EQ(again["ok"]["skipped"].size(), 3u);
    for (const Json& entry : again["ok"]["skipped"])
        EXPECT_EQ(entry["reason"], "added_before") << entry["path"];
    EXPECT_TRUE(fs::exists(drops.temp / "other-disk/share/tessary-desktop/import-history"));
}

// Another program holds the history's write lock for as long as it likes: the staging waits a
// moment once, says so, and adds every file.
TEST(SkippingKnownContent, AHistoryHeldByAnotherProgramCostsAMomentOnce) {
    Drops drops;
    ASSERT_TRUE(drops.stage(write_photos(drops, "first-", 1)).contains("ok"));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(drops.history_file().c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    const auto photos = write_photos(drops, "IMG_", 5);
    const auto start = std::chrono::steady_clock::now();
    const Json answer = drops.stage(photos);
    const auto took = std::chrono::steady_clock::now() - start;
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["staged_files"].size(), 5u);
    EXPECT_EQ(answer["ok"].value("import_history_error", ""), import_history_unreadable_text);
    EXPECT_LT(took, std::chrono::seconds(2));
}

// A read-throttled view of a folder (tests/app/slow_folder.py over FUSE), unmounted at the end.
class SlowFolder {
  public:
    SlowFolder(const fs::path& source, fs::path mount, int bytes_per_second)
        : mount_(std::move(mount)) {
        fs::create_directories(mount_);
        const std::string script =
            (fs::path(std::getenv("TESSARY_SOURCE_DIR")) / "tests/app/slow_folder.py").string();
        const std::string rate = std::to_string(bytes_per_second);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/bin/python3", "python3", script.c_str(), source.c_str(), mount_.c_str(),
                    rate.c_str(), nullptr);
            ::_exit(127);
        }
    }
    SlowFolder(const SlowFolder&) = delete;
    SlowFolder& operator=(const SlowFolder&) = delete;
    ~SlowFolder() {
        run_process({.program = "fusermount3", .args = {"-u", "-z", mount_.string()}});
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    // Whether the folder was mounted within a while (false when FUSE is not available here).
    bool mounted() const {
        struct stat above {
        }, at{};
        for (int tries = 0; tries < 1500; ++tries) {
            if (::stat(mount_.parent_path().c_str(), &above) == 0 &&
                ::stat(mount_.c_str(), &at) == 0 && above.st_dev != at.st_dev)
                return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    fs::path mount_;
    pid_t pid_ = -1;
};

// Two stagings into one installation at once, one of them copying a slow file after its first
// batch was named: neither holds the history while it copies, so both record every file.
TEST(SkippingKnownContent, TwoStagingsAtOnceRecordEveryFile) {
    if (::geteuid() != 0 || !fs::exists("/dev/fuse"))
        GTEST_SKIP() << "needs root and /dev/fuse for the slow folder";
    Drops drops;
    // One batch of copies, then a file that takes about eight seconds to read.
    auto first = write_photos(drops, "batch-", 64);
    write_text(drops.temp / "card/slow.jpg", std::string(512 * 1024, 's'));
    SlowFolder card(drops.temp / "card", drops.temp / "drops/slow-card", 64 * 1024);
    if (!card.mounted())
        GTEST_SKIP() << "FUSE is not available here";
    first.push_back("slow-card/slow.jpg");
    const auto second = write_photos(drops, "other-", 4);

    ScopedEnv env;
    env.set("XDG_DATA_HOME", drops.data.string());
    RunnerSession slow;
    slow.send(drops.stage_request(first));
    // The second staging starts once the first one's batch has its names.
    for (int tries = 0; tries < 3000; ++tries) {
        if (fs::exists(drops.sink) && sorted_names(drops.sink).size() >= 64)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Json quick = drops.stage(second);
    const Json slow_answer = slow.next_answer();

    for (const Json* answer : {&quick, &slow_answer}) {
        ASSERT_TRUE(answer->contains("ok")) << answer->dump();
        EXPECT_FALSE((*answer)["ok"].contains("import_history_error")) << answer->dump();
    }
    EXPECT_EQ(quick["ok"]["staged_files"].size(), 4u);
    EXPECT_EQ(slow_answer["ok"]["staged_files"].size(), 65u);
    EXPECT_EQ(recorded_names(drops.history_file()), sorted_names(drops.sink));
}

// A tmpfs mounted for the test, detached when it ends.
struct SmallDisk {
    fs::path at;
    bool mounted = false;
    SmallDisk(fs::path folder, const char* size) : at(std::move(folder)) {
        fs::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0;
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted)
            ::umount2(at.c_str(), MNT_DETACH);
    }
};

// The data folder's disk is full when the last records are written, as it fills up behind an
// import: the staging still adds every file and says that the history could not keep them.
TEST(SkippingKnownContent, AFullDiskUnderTheHistoryIsReported) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    Drops drops;
    SmallDisk disk(drops.data, "size=1m");
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_TRUE(drops.stage(write_photos(drops, "first-", 1)).contains("ok"));

    // Long paths, so that the records of one batch need far more than the room left.
    const std::string folder = std::string(200, 'd') + "/" + std::string(200, 'e') + "/";
    const auto photos = write_photos(drops, folder + std::string(100, 'p'), 300);
    // The disk filled up but for room to open the history (its shared index takes 32 KiB).
    {
        const fs::path filler = drops.data / "filler";
        UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        const std::string block(4096, 'f');
        while (::write(fd.get(), block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(fs::file_size(filler)) - 48 * 1024), 0);
    }
    const Json answer = drops.stage(photos);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["staged_files"].size(), 300u);
    EXPECT_EQ(answer["ok"].value("import_history_error", ""), import_history_unreadable_text);

    // With room again, the history is whole and keeps records as before.
    fs::remove(drops.data / "filler");
    const Json later = drops.stage(write_photos(drops, "later-", 1));
    ASSERT_TRUE(later.contains("ok")) << later.dump();
    EXPECT_FALSE(later["ok"].contains("import_history_error"));
}

} // namespace
} // namespace tessary
