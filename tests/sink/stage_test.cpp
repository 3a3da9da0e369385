// Staging dropped files into the Sink: the naming rule, per-file and whole-command messages, the
// status answer, and the guarantees that matter most: dropped files are never changed and nothing
// in the Sink is ever overwritten or left half-written. Runs through the headless runner and,
// where a test needs a byte-string path or a particular placement, through the C++ call.
#include "common/unique_fd.hpp"
#include "sink/stage.hpp"
#include "support/keep_swapping.hpp"
#include "support/sample_installation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

namespace tessary {
namespace {

using namespace tessary::testing;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A worker whose answers come from fake.json in the installation: "ensure" and "status" replace
// the answer text, "status_exit" and "status_err" make `status` fail. By default `ensure` names
// the Sink "sink" (relative to the installation) and `status` lists the Sink's entries.
const std::string fake_worker = R"(import json, os, sys
sub = sys.argv[1]
cfg = json.load(open('fake.json')) if os.path.exists('fake.json') else {}
if sub == 'ensure':
    sys.stdout.write(cfg.get('ensure', '{"sink_path": "sink"}'))
elif sub == 'status':
    if 'status_exit' in cfg:
        sys.stderr.write(cfg.get('status_err', ''))
        sys.exit(cfg['status_exit'])
    sink = json.loads(cfg.get('ensure', '{"sink_path": "sink"}'))['sink_path']
    sys.stdout.write(cfg.get('status', json.dumps({'listing': sorted(os.listdir(sink))})))
)";

// Members are initialised in the order they stand: the installation is made inside temp, and sink
// is derived from the installation. temp must stay first, which also makes it the last to be
// destroyed. Each Stage has a Sink of its own, so the numbering in one test does not depend on
// another.
struct Stage {
    TempFolder temp;
    fs::path installation = make_installation_with_worker(temp / "tessary", fake_worker);
    fs::path sink = installation / "sink";
    fs::path drops = temp / "drops";

    // The relative path may name subfolders, which is how tests drop two files with the same name
    // ("a/name.ext" and "b/name.ext"). Callers rely on write_text to make the parent folders.
    fs::path drop(const std::string& relative, std::string_view content) {
        write_text(drops / relative, content);
        return drops / relative;
    }
    // The fake worker looks for fake.json in its working directory at every call, so a change
    // takes effect from the next `ensure` or `status`. Without this call the file is missing and
    // the worker gives its default answers.
    void configure(const Json& fake) { write_text(installation / "fake.json", fake.dump()); }
    // The answer holds either "ok" or "error", and tests check which before reading further. The
    // wrapper is a command line that ends by executing the runner, see file_size_limit.
    Json run(const std::vector<std::string>& paths, const std::vector<std::string>& env = {},
             const std::vector<std::string>& wrapper = {}) {
        return run_command(request("stage_sink_files",
                                   {{"instancePath", installation.string()}, {"paths", paths}}),
                           env, wrapper);
    }
    // Hidden names are listed too, so comparing the listing with an exact set of names also shows
    // that no temporary file of a copy was left behind.
    std::vector<std::string> listing() const { return sorted_names(sink); }
};

// A program can set mtime back after a change, but not ctime, which the kernel moves on a change
// of content, permissions or times. Equal ctimes therefore show that nobody touched the file and
// then restored it.
struct FileState {
    std::string content;
    timespec mtime, ctime;
};

FileState file_state(const fs::path& path) {
    // Zeroed, so that a failed lstat yields zero times instead of random ones. lstat describes a
    // link itself, while read_text is given the same path to open.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    // Reading the content may move the access time, which is not recorded here and does not move
    // ctime, so taking a state does not disturb a later comparison.
    return {read_text(path), info.st_mtim, info.st_ctim};
}

// timespec has no comparison of its own. Both parts count: a copy that kept whole seconds only
// would differ in tv_nsec.
bool same(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same seed gives the same bytes on every run, so a failure can be repeated. The content has
// no regular pattern, so a lost, repeated or misplaced block in a copy shows up in a comparison.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// Number 1 is the dropped name itself, byte for byte. From 2 on, "-n" goes before the last dot,
// unless that dot starts the name: ".a.b" gives ".a-2.b", ".profile" gives ".profile-2". ".."
// counts as having no extension, while "..." splits into ".." and ".". A stem that is not UTF-8
// becomes "import", and such an extension is dropped, so "report.\xff" gives "report-2".
TEST(SinkNames, FollowTheNumberingRule) {
    struct Case {
        std::string name;
        int n;
        std::string expected;
    } cases[] = {
        {"photo.jpg", 1, "photo.jpg"},
        {"photo.jpg", 3, "photo-3.jpg"},
        {"notes", 2, "notes-2"},
        {".profile", 2, ".profile-2"},
        {"archive.tar.gz", 2, "archive.tar-2.gz"},
        {"trailing.", 2, "trailing-2."},
        {"..", 2, "..-2"},
        {"...", 2, "..-2."},
        {".a.b", 2, ".a-2.b"},
        {"photo.jpg", 9999, "photo-9999.jpg"},
        {"\xff\xfe.jpg", 1, "\xff\xfe.jpg"},
        {"\xff\xfe.jpg", 2, "import-2.jpg"},
        {"\xff", 2, "import-2"},
        {"report.\xff", 2, "report-2"},
        {"caf\xc3\xa9.txt", 2, "caf\xc3\xa9-2.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sink_name_candidate(c.name, c.n), c.expected) << c.name << " " << c.n;
}

TEST(StageSinkFiles, TakesTheNextFreeNameAndNeverOverwrites) {
    // Both ways of placing a copy must follow the same naming rule, so each is asked for
    // explicitly instead of leaving the choice to the file system under the temporary folder.
    for (Placement placement : {Placement::unnamed_then_link, Placement::hidden_then_link}) {
        Stage stage;
        // "target" is not dropped by name; it is what link.txt points to. Its content is checked
        // again at the end, which would reveal a copy written through the link.
        for (const char* taken :
             {"photo.jpg", "photo-2.jpg", "notes", ".profile", "archive.tar.gz", "target"})
            write_text(stage.sink / taken, std::string("old ") + taken);
        // A folder occupies a name just as a file does, so the dropped folder.txt has to become
        // folder-2.txt.
        fs::create_directory(stage.sink / "folder.txt");
        fs::create_symlink("target", stage.sink / "link.txt");      // target exists: taken
        fs::create_symlink("nowhere", stage.sink / "dangling.txt"); // free, yet never written
        // The order decides who gets a name: a/name.ext comes first and keeps "name.ext",
        // b/name.ext gets "name-2.ext". For photo.jpg, numbers 1 and 2 are taken in the Sink, so
        // it gets 3.
        std::vector<std::string> paths = {
            stage.drop("photo.jpg", "new photo"),       stage.drop("a/name.ext", "first"),
            stage.drop("b/name.ext", "second"),         stage.drop("notes", "new notes"),
            stage.drop(".profile", "new profile"),      stage.drop("archive.tar.gz", "new archive"),
            stage.drop("folder.txt", "new folder"),     stage.drop("link.txt", "new link"),
            stage.drop("dangling.txt", "new dangling"),
        };
        auto answer = stage_sink_files(stage.installation.string(), paths, placement);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["staged_files"],
                  Json({"photo-3.jpg", "name.ext", "name-2.ext", "notes-2", ".profile-2",
                        "archive.tar-2.gz", "folder-2.txt", "link-2.txt", "dangling-2.txt"}));
        EXPECT_EQ((*answer)["stage_errors"], Json::array());
        EXPECT_EQ(read_text(stage.sink / "photo-3.jpg"), "new photo");
        EXPECT_EQ(read_text(stage.sink / "name.ext"), "first");
        EXPECT_EQ(read_text(stage.sink / "name-2.ext"), "second");
        EXPECT_EQ(read_text(stage.sink / "dangling-2.txt"), "new dangling");
        for (const char* taken :
             {"photo.jpg", "photo-2.jpg", "notes", ".profile", "archive.tar.gz", "target"})
            EXPECT_EQ(read_text(stage.sink / taken), std::string("old ") + taken);
        // Opening dangling.txt for creation would have followed the link and made "nowhere" inside
        // the Sink. Its absence, with the link still in place below, shows that the link was
        // neither followed nor replaced.
        EXPECT_FALSE(fs::exists(stage.sink / "nowhere"));
        EXPECT_TRUE(fs::is_symlink(stage.sink / "dangling.txt"));
    }
}

TEST(StageSinkFiles, CopiesExactlyAndLeavesDroppedFilesUntouched) {
    Stage stage;
    // The 17 bytes beyond 5 MiB make the last block a short one, so a copy that handles full
    // blocks only would be caught.
    const std::string big = random_bytes(5 * 1024 * 1024 + 17, 7);
    fs::path source = stage.drop("big.bin", big);
    // The first entry is the access time, the second the modification time. Both lie in the past,
    // so a copy stamped with the current time would differ, and the 500 nanoseconds show whether
    // the fraction of a second is kept. This must come before the state is taken, as setting times
    // moves ctime.
    struct timespec old_times[2] = {{1000000000, 0}, {1200000000, 500}};
    ::utimensat(AT_FDCWD, source.c_str(), old_times, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // so a change would show in ctime
    FileState before = file_state(source);
    Json answer = stage.run({source.string()});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["staged_files"], Json({"big.bin"}));
    // EXPECT_TRUE on a comparison, because EXPECT_EQ would print megabytes of random bytes on
    // failure.
    EXPECT_TRUE(read_text(stage.sink / "big.bin") == big);
    FileState after = file_state(source);
    EXPECT_TRUE(after.content == big);
    EXPECT_TRUE(same(after.mtime, before.mtime));
    EXPECT_TRUE(same(after.ctime, before.ctime));
    // The copy keeps the modification time of the dropped file.
    EXPECT_TRUE(same(file_state(stage.sink / "big.bin").mtime, before.mtime));
}

TEST(StageSinkFiles, CollectsPerFileMessagesInDropOrder) {
    Stage stage;
    fs::path good = stage.drop("good.txt", "good");
    fs::path empty = stage.drop("empty.txt", "");
    fs::path folder = stage.drops / "folder";
    fs::create_directories(folder);
    fs::path link = stage.drops / "link.txt";
    // The link points to a file that can be staged, so the refusal below is about the link itself
    // and not about its target.
    fs::create_symlink(good, link);
    fs::path fifo = stage.drops / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A line break is legal in a file name and has to pass unchanged through the request, the copy
    // and the answer.
    fs::path newline = stage.drop("line\nbreak.txt", "two lines");
    const std::string missing = (stage.drops / "missing.txt").string();
    // Refused paths stand between good ones, which shows that a refusal does not stop the staging.
    // Names and messages come back in two separate lists, each in the order of this one.
    Json answer = stage.run({empty.string(), good.string(), folder.string(), link.string(), missing,
                             fifo.string(), newline.string()});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["staged_files"], Json({"good.txt", "line\nbreak.txt"}));
    EXPECT_EQ(answer["ok"]["stage_errors"],
              Json({empty.string() + " is empty.", folder.string() + " has no files to add.",
                    link.string() + " is a symbolic link and was skipped.",
                    "Could not read " + missing + ": No such file or directory",
                    fifo.string() + " is not a regular file."}));
    // "listing" comes from the fake worker's `status` and is passed through. As it already holds
    // both files, the status was asked for after the copying.
    EXPECT_EQ(answer["ok"]["listing"], Json({"good.txt", "line\nbreak.txt"}));
}

// A camera card's folder: photos in nested folders with a name that clashes across them, hidden
// files and folders, an empty folder, an empty file, a pipe and links to a file and a folder.
fs::path make_card(Stage& stage) {
    // IMG_0001.JPG exists three times with different content: here, in 101CANON and in the hidden
    // .thumbs. The content in the Sink thus tells which of them was taken and in what order.
    stage.drop("card/DCIM/100CANON/IMG_0001.JPG", "first");
    stage.drop("card/DCIM/100CANON/IMG_0002.JPG", "second");
    stage.drop("card/DCIM/100CANON/._IMG_0001.JPG", "hidden file");
    stage.drop("card/DCIM/101CANON/IMG_0001.JPG", "third");
    stage.drop("card/DCIM/.thumbs/IMG_0001.JPG", "inside a hidden folder");
    stage.drop("card/.DS_Store", "hidden file");
    stage.drop("card/a/b/c/d/deep.txt", "deep");
    stage.drop("card/empty.txt", "");
    // An empty folder met inside a dropped one gives no message; dropped by itself, it is reported
    // as having no files to add.
    fs::create_directories(stage.drops / "card/MISC");
    fs::create_symlink(stage.drops / "card/DCIM/100CANON/IMG_0002.JPG",
                       stage.drops / "card/link.jpg");
    // Following this link would reach the photos in DCIM a second time by another path.
    fs::create_symlink(stage.drops / "card/DCIM", stage.drops / "card/linked-dir");
    EXPECT_EQ(::mkfifo((stage.drops / "card/pipe").c_str(), 0644), 0);
    return stage.drops / "card";
}

// Folders are walked in byte order of their names, so "DCIM" comes before "a" and the card yields
// 100CANON, then 101CANON, then deep.txt. The messages for empty.txt, link.jpg, linked-dir and
// pipe follow the same order.
TEST(StageSinkFiles, TakesFoldersWhole) {
    struct Case {
        std::string name;
        // Joining to the drops folder keeps a trailing slash or "..", so these forms reach the
        // staging as written. "card/DCIM/.thumbs/.." therefore stands for card/DCIM.
        std::vector<std::string> paths; // relative to the drops folder
        // In the second case 101CANON comes first, so "third" gets IMG_0001.JPG. The single file
        // gets IMG_0002.JPG. In 100CANON, "first" finds its name taken and becomes IMG_0001-2.JPG,
        // and IMG_0002.JPG is skipped without a message.
        Json staged;
        std::vector<std::string> errors; // "{}" stands for the drops folder
        // A case may list just some of the files here; the count at the end of the loop covers the
        // others.
        std::map<std::string, std::string> sink;
    } cases[] = {
        {"card",
         {"card"},
         {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0001-2.JPG", "deep.txt"},
         {"{}/card/empty.txt is empty.",
          "{}/card/link.jpg is a link; add the file it points to instead.",
          "{}/card/linked-dir is a link; add the file it points to instead.",
          "{}/card/pipe is not a regular file."},
         {{"IMG_0001.JPG", "first"},
          {"IMG_0002.JPG", "second"},
          {"IMG_0001-2.JPG", "third"},
          {"deep.txt", "deep"}}},
        // The file dropped once more inside its folder has content already added: skipped.
        {"a folder and a file inside it",
         {"card/DCIM/101CANON/", "card/DCIM/100CANON/IMG_0002.JPG", "card/DCIM/100CANON"},
         {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0001-2.JPG"},
         {},
         {{"IMG_0001.JPG", "third"}, {"IMG_0002.JPG", "second"}, {"IMG_0001-2.JPG", "first"}}},
        {"a dropped hidden folder is taken, its hidden entries are not",
         {"card/DCIM/.thumbs", "card/DCIM/100CANON/._IMG_0001.JPG"},
         {"IMG_0001.JPG", "._IMG_0001.JPG"},
         {},
         {{"IMG_0001.JPG", "inside a hidden folder"}}},
        {"folders with nothing to add beside a file",
         {"card/MISC", "card/a/b/c/d/deep.txt", "card/DCIM/.thumbs/.."},
         {"deep.txt", "IMG_0001.JPG", "IMG_0002.JPG", "IMG_0001-2.JPG"},
         {"{}/card/MISC has no files to add."},
         {{"deep.txt", "deep"}}},
        {"a link to a folder dropped as it is",
         {"card/linked-dir", "card/a"},
         {"deep.txt"},
         {"{}/card/linked-dir is a symbolic link and was skipped."},
         {{"deep.txt", "deep"}}},
    };
    for (const auto& c : cases) {
        // Every case needs an empty Sink, since names left by an earlier one would shift the
        // numbers.
        Stage stage;
        make_card(stage);
        std::vector<std::string> paths;
        for (const auto& path : c.paths)
            paths.push_back((stage.drops / path).string());
        Json answer = stage.run(paths);
        ASSERT_TRUE(answer.contains("ok")) << c.name << ": " << answer.dump();
        EXPECT_EQ(answer["ok"]["staged_files"], c.staged) << c.name;
        Json errors = Json::array();
        // Taken by value because replace edits the text in place. Each expected message must
        // contain "{}": without it find returns npos and replace throws.
        for (std::string error : c.errors)
            errors.push_back(error.replace(error.find("{}"), 2, stage.drops.string()));
        EXPECT_EQ(answer["ok"]["stage_errors"], errors) << c.name;
        for (const auto& [name, content] : c.sink)
            EXPECT_EQ(read_text(stage.sink / name), content) << c.name << ": " << name;
        // As many files as reported names: nothing was copied without being reported, and no
        // temporary file remains.
        EXPECT_EQ(stage.listing().size(), c.staged.size()) << c.name;
    }
}

// With nothing copied there is no status answer; the first message becomes the error of the whole
// command. For a folder followed by a link, that is the folder's message. An empty list is refused
// before the installation is looked at, which is why a missing or empty instance path does not
// change the message.
TEST(StageSinkFiles, FailsWholeWhenNothingWasCopied) {
    Stage stage;
    fs::path folder = stage.drops / "folder";
    fs::create_directories(folder);
    fs::path link = stage.drops / "link";
    fs::create_symlink("/etc/hostname", link);
    fs::path hidden_only = stage.drops / "hidden-only";
    // Hidden entries are passed over silently, so the message about inner-link, which sorts after
    // .hidden, is the first and only one.
    stage.drop("hidden-only/.hidden", "skipped");
    fs::create_symlink("/etc/hostname", hidden_only / "inner-link");
    struct Case {
        Json paths;
        std::string instance_path;
        std::string error;
    } cases[] = {
        {Json::array(), "/no/such/installation", "Drop at least one file into Tessary Desktop."},
        {Json::array(), "", "Drop at least one file into Tessary Desktop."},
        {{folder.string()}, stage.installation.string(), folder.string() + " has no files to add."},
        {{folder.string(), link.string()},
         stage.installation.string(),
         folder.string() + " has no files to add."},
        {{hidden_only.string()},
         stage.installation.string(),
         (hidden_only / "inner-link").string() + " is a link; add the file it points to instead."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_command(request("stage_sink_files",
                                      {{"instancePath", c.instance_path}, {"paths", c.paths}})),
                  error_answer(c.error))
            << c.paths.dump();
    }
    // The Sink was created, and nothing else happened in it.
    EXPECT_THAT(stage.listing(), ::testing::IsEmpty());
}

// An object from `status` gets the staging's own keys; null counts as an empty object, and other
// JSON types or broken text are an error. A failing `status` passes on its error output without
// the final line break.
TEST(StageSinkFiles, ShapesTheStatusAnswer) {
    struct Case {
        Json fake;
        Json expected; // the answer, with STAGED standing for the staged names
    } cases[] = {
        {{{"status", "null"}},
         Json::parse(R"({"ok":{"staged_files":["a.txt"],"stage_errors":[],"skipped":[]}})")},
        {{{"status", R"({"z":1,"staged_files":["old"],"stage_errors":"x","a":2})"}},
         Json::parse(
             R"({"ok":{"z":1,"staged_files":["a.txt"],"stage_errors":[],"a":2,"skipped":[]}})")},
        {{{"status", "[1, 2]"}}, error_answer("The Sink returned an invalid status update.")},
        {{{"status", "\"text\""}}, error_answer("The Sink returned an invalid status update.")},
        {{{"status", "{broken"}}, error_answer("The Sink returned an invalid status update.")},
        {{{"status_exit", 3}, {"status_err", "Status is down.\n"}},
         error_answer("Status is down.")},
    };
    for (const auto& c : cases) {
        Stage stage;
        stage.configure(c.fake);
        Json answer = stage.run({stage.drop("a.txt", "a").string()});
        // Comparing the dumped text checks the order of the keys as well. "staged_files" and
        // "stage_errors" replace the worker's values where they stood, between "z" and "a", and
        // "skipped" is added at the end.
        EXPECT_EQ(answer.dump(), c.expected.dump()) << c.fake.dump();
        // What was copied stays in the Sink whatever the status call answered.
        EXPECT_EQ(read_text(stage.sink / "a.txt"), "a");
    }
}

TEST(StageSinkFiles, ReportsSinkProblems) {
    // This Stage lends an ordinary file that outlives the loop. A Sink path that is this file, or
    // lies below it, cannot be made into a folder.
    Stage base;
    write_text(base.temp / "a-file", "x");
    struct Case {
        std::string ensure;
        // Only the start is compared, as the rest of the preparation messages is the reason for
        // the failure, which differs from case to case.
        std::string error_start;
    } cases[] = {
        {R"({"other": 1})", "The Sink path is unavailable."},
        {R"({"sink_path": null})", "The Sink path is unavailable."},
        {R"({"sink_path": ""})", "The Sink path is unavailable."},
        {"[]", "The Sink path is unavailable."},
        {"null", "The Sink path is unavailable."},
        {Json{{"sink_path", (base.temp / "a-file").string()}}.dump(),
         "Could not prepare the Sink: "},
        {Json{{"sink_path", (base.temp / "a-file/sink").string()}}.dump(),
         "Could not prepare the Sink: "},
    };
    for (const auto& c : cases) {
        Stage stage;
        stage.configure({{"ensure", c.ensure}});
        Json answer = stage.run({stage.drop("a.txt", "a").string()});
        // If the staging unexpectedly succeeds, there is no "error" and the empty default fails
        // the match, which also prints the case.
        EXPECT_THAT(answer.value("error", ""), StartsWith(c.error_start)) << c.ensure;
    }
}

TEST(StageSinkFiles, ReportsASinkThatCannotBeWritten) {
    Stage stage;
    // Made by hand, because it has to exist before it can be locked.
    fs::create_directories(stage.sink);
    // Root ignores permission bits, so an immutable folder stands in for a read-only Sink there.
    bool locked = false;
    if (::geteuid() == 0) {
        auto chattr = run_process({.program = "chattr", .args = {"+i", stage.sink.string()}});
        locked = chattr && chattr->exit_code == 0;
    } else {
        locked = ::chmod(stage.sink.c_str(), 0555) == 0;
    }
    // chattr may be missing, refused, or not supported by the file system; then there is nothing
    // to test.
    if (!locked)
        GTEST_SKIP() << "cannot make a folder read-only here";
    fs::path file = stage.drop("a.txt", "a");
    Json answer = stage.run({file.string()});
    // The flag has to come off before the Stage is destroyed, since an immutable folder cannot be
    // deleted, even by root. No ASSERT stands between locking and unlocking, as it would leave the
    // test early.
    if (::geteuid() == 0)
        run_process({.program = "chattr", .args = {"-i", stage.sink.string()}});
    EXPECT_THAT(answer.value("error", ""), StartsWith("Could not add " + file.string() + ": "));
    EXPECT_THAT(stage.listing(), ::testing::IsEmpty());
    EXPECT_EQ(read_text(file), "a");
}

// Runs the runner with a file size limit (SIGXFSZ ignored, so writes fail with EFBIG), the way a
// full disk makes a copy fail part-way.
std::vector<std::string> file_size_limit(std::size_t bytes) {
    // With "-c", sys.argv[0] is "-c" itself, so sys.argv[1] is the runner and the rest its
    // arguments. Both the ignored signal and the limit survive execv. The limit holds for each
    // file by itself, not for their sum.
    return {"/usr/bin/python3", "-c",
            "import os, resource, signal, sys\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (" +
                std::to_string(bytes) + ", " + std::to_string(bytes) +
                "))\n"
                "os.execv(sys.argv[1], sys.argv[1:])\n"};
}

TEST(StageSinkFiles, LeavesNothingBehindWhenACopyFailsPartWay) {
    Stage stage;
    fs::path big = stage.drop("big.bin", random_bytes(3 * 1024 * 1024, 3));
    fs::path small = stage.drop("small.txt", "small");
    FileState before = file_state(big);
    // The 3 MiB file breaks off at the 1 MiB limit, while the five bytes after it fit. Staging
    // small.txt shows that one failed copy does not end the command.
    Json answer = stage.run({big.string(), small.string()}, {}, file_size_limit(1024 * 1024));
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["staged_files"], Json({"small.txt"}));
    EXPECT_EQ(answer["ok"]["stage_errors"],
              Json({"Could not add " + big.string() + ": File too large"}));
    EXPECT_EQ(stage.listing(), std::vector<std::string>{"small.txt"});
    EXPECT_TRUE(file_state(big).content == before.content);

    // Only the failing file: the whole command fails with its message.
    Json alone = stage.run({big.string()}, {}, file_size_limit(1024 * 1024));
    EXPECT_EQ(alone, error_answer("Could not add " + big.string() + ": File too large"));
    EXPECT_EQ(stage.listing(), std::vector<std::string>{"small.txt"});
}

TEST(StageSinkFiles, RemovesAPartialHiddenFileWhenACopyFails) {
    // The placement for file systems without unnamed files writes a named (hidden) file first,
    // so a failed copy must remove what it wrote.
    Stage stage;
    fs::path big = stage.drop("big.bin", random_bytes(3 * 1024 * 1024, 5));
    fs::path small = stage.drop("small.txt", "small");
    // The C++ call runs inside the test program, where SIGXFSZ would by default end the whole
    // program. Ignored, it lets the write fail with EFBIG.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // Only the soft limit is lowered. It may be raised again up to the hard limit, whereas a
    // lowered hard limit could not be restored without privileges.
    rlimit limit = old_limit;
    limit.rlim_cur = 1024 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto answer = stage_sink_files(stage.installation.string(), {big.string(), small.string()},
                                   Placement::hidden_then_link);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    // Limit and handler are put back before the first ASSERT, so that a failure here cannot
    // disturb later tests in the same process.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["stage_errors"],
              Json({"Could not add " + big.string() + ": File too large"}));
    EXPECT_EQ(stage.listing(), std::vector<std::string>{"small.txt"});
}

TEST(StageSinkFiles, CopiesKeepThePermissionBitsOfTheSourceUnderTheUmask) {
    // The mask belongs to the whole process. Setting it makes the expected modes independent of
    // the shell that started the tests.
    const mode_t old_mask = ::umask(022);
    // A copy gets the source's read and write bits, less the umask: 0755 loses its execute bits
    // and becomes 0644, 0666 loses 022 and becomes 0644. Set-user-ID and sticky bits are dropped
    // too, while 0400 stays read-only.
    struct Case {
        mode_t source, copy;
    } cases[] = {
        {0600, 0600}, {0400, 0400}, {0640, 0640},  {0644, 0644},
        {0666, 0644}, {0755, 0644}, {04755, 0644}, {01777, 0644},
    };
    for (Placement placement : {Placement::unnamed_then_link, Placement::hidden_then_link}) {
        Stage stage;
        std::vector<std::string> paths;
        for (const auto& c : cases) {
            // The mode, written in decimal, serves as the name: 0600 gives "384". It is part of
            // the content as well, so that no file is skipped as a duplicate of another.
            fs::path path =
                stage.drop(std::to_string(c.source), "content " + std::to_string(c.source));
            ASSERT_EQ(::chmod(path.c_str(), c.source), 0);
            paths.push_back(path.string());
        }
        auto answer = stage_sink_files(stage.installation.string(), paths, placement);
        ASSERT_TRUE(answer) << answer.error();
        for (const auto& c : cases) {
            struct stat info {};
            ASSERT_EQ(::stat((stage.sink / std::to_string(c.source)).c_str(), &info), 0);
            // The mask 07777 keeps the set-ID and sticky bits in view; with 0777 a copy that
            // wrongly kept them would pass.
            EXPECT_EQ(info.st_mode & 07777, c.copy) << std::oct << c.source;
        }
        EXPECT_EQ(stage.listing().size(), std::size(cases)); // no temporary file stays behind
    }
    ::umask(old_mask);
}

TEST(StageSinkFiles, CopiesOnlyTheFileThatWasChecked) {
    // The dropped path keeps changing between a regular file and a pipe (a pipe opened without a
    // writer reads as empty, where a device or a fed pipe would never end). Whatever moment a
    // swap hits, only the regular file is ever copied, whole.
    for (Placement placement : {Placement::unnamed_then_link, Placement::hidden_then_link}) {
        Stage stage;
        stage.configure({{"status", "{}"}});
        fs::path path = stage.drop("swapped.txt", "content");
        fs::path spare = stage.drops / "spare";
        ASSERT_EQ(::mkfifo(spare.c_str(), 0644), 0);
        KeepSwapping swapping(path, spare);
        // Naming the path 300 times gives the swap many chances to fall at a different point of
        // the check and the copy.
        auto answer = stage_sink_files(stage.installation.string(),
                                       std::vector<std::string>(300, path.string()), placement);
        swapping.stop();
        // The first message is for a pipe met at the check, the second for a path that passed the
        // check and was something else by the time it was opened.
        const auto allowed = ::testing::AnyOf(path.string() + " is not a regular file.",
                                              "Could not add " + path.string() +
                                                  ": it changed while it was being added.");
        if (!answer) { // every check happened to meet the pipe
            EXPECT_THAT(answer.error(), allowed);
            EXPECT_THAT(stage.listing(), ::testing::IsEmpty());
            continue;
        }
        // An empty file here would mean that the pipe was read, a shortened one that a partial
        // copy was given a name.
        for (const auto& name : (*answer)["staged_files"])
            EXPECT_EQ(read_text(stage.sink / name.get<std::string>()), "content") << name;
        for (const auto& error : (*answer)["stage_errors"])
            EXPECT_THAT(error.get<std::string>(), allowed);
        EXPECT_EQ(stage.listing().size(), (*answer)["staged_files"].size());
    }
}

TEST(StageSinkFiles, NamesWhatIsNotARegularFileWithoutOpeningIt) {
    Stage stage;
    stage.configure({{"status", "{}"}});
    const fs::path odd = stage.drops / "odd";
    const fs::path good = stage.drop("odd/good.txt", "good");
    const fs::path fifo = odd / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const fs::path socket_path = odd / "socket";
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    // sun_path is a small fixed array that also needs room for the closing zero, so a path exactly
    // as long as the array is too long as well. The zeroed address supplies that zero after the
    // copy.
    if (socket_path.native().size() >= sizeof address.sun_path)
        GTEST_SKIP() << "the temporary folder's path is too long for a socket";
    socket_path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    // A pipe opened for reading would block the staging, or take a writer's data as the file's.
    // A writer's open without blocking succeeds only while a reader has the pipe open.
    std::atomic<bool> done = false;
    std::atomic<bool> pipe_read = false;
    // With no reader, this open fails at once with ENXIO. The loop repeats it for as long as the
    // stagings run, so a reader that has the pipe open for a while is noticed.
    std::thread writer([&] {
        while (!done) {
            UniqueFd end(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (end)
                pipe_read = true;
        }
    });
    struct Case {
        std::string name;
        std::vector<std::string> paths;
        std::vector<std::string> errors;
    } cases[] = {
        {"dropped one by one",
         {fifo.string(), socket_path.string(), "/dev/null", good.string()},
         {fifo.string() + " is not a regular file.",
          socket_path.string() + " is not a regular file.", "/dev/null is not a regular file."}},
        {"inside a dropped folder",
         {odd.string()},
         {fifo.string() + " is not a regular file.",
          socket_path.string() + " is not a regular file."}},
    };
    for (const auto& c : cases) {
        // Both cases share one Stage because the writer watches this pipe. Without emptying the
        // Sink, the second good.txt would become good-2.txt.
        fs::remove_all(stage.sink);
        // add_anyway, because the second case brings the same content as the first and good.txt
        // must not be skipped as already known.
        auto answer = stage_sink_files(stage.installation.string(), c.paths, Placement::automatic,
                                       nullptr, KnownContent::add_anyway);
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ((*answer)["staged_files"], Json({"good.txt"})) << c.name;
        EXPECT_EQ((*answer)["stage_errors"], Json(c.errors)) << c.name;
        EXPECT_EQ(stage.listing(), std::vector<std::string>{"good.txt"}) << c.name;
    }
    // Nothing but the odd files alone fails the staging with the first message.
    auto alone = stage_sink_files(stage.installation.string(), {fifo.string()});
    ASSERT_FALSE(alone);
    EXPECT_EQ(alone.error(), fifo.string() + " is not a regular file.");
    // The writer loops until this is set, so it has to come before the join. pipe_read is read
    // after the join, when no late attempt can still change it.
    done = true;
    writer.join();
    EXPECT_FALSE(pipe_read);
}

// A folder inside the drop keeps trading places with a link to a folder outside it, whose files
// have the same names. Whatever moment a swap hits (between the listing of the folder and the
// look at its files, or the opening of a file), nothing from outside reaches the Sink.
TEST(StageSinkFiles, NeverFollowsAFolderSwappedForALinkDuringTheWalk) {
    for (int round = 0; round < 3; ++round) {
        Stage stage;
        stage.configure({{"status", "{}"}});
        std::vector<std::string> names;
        for (int i = 0; i < 200; ++i) {
            names.push_back("photo-" + std::to_string(i) + ".jpg");
            stage.drop("card/DCIM/" + names.back(), "inside " + std::to_string(i));
            // The outside files have the same names as the inside ones, so following the link
            // would succeed without any error. Only the content, "outside" instead of "inside",
            // gives it away.
            write_text(stage.temp / "private" / names.back(), "outside " + std::to_string(i));
        }
        const fs::path folder = stage.drops / "card/DCIM";
        const fs::path link = stage.temp / "link";
        fs::create_directory_symlink(stage.temp / "private", link);
        // The exchange works in both directions: while the link stands inside the card, the real
        // DCIM folder lies outside the drop.
        KeepSwapping swapping(folder, link);
        auto answer =
            stage_sink_files(stage.installation.string(), {(stage.drops / "card").string()});
        swapping.stop();
        const std::vector<std::string> sink = stage.listing();
        // This runs before the answer is looked at, so a file from outside is found even if the
        // command reported a failure.
        for (const std::string& name : sink)
            EXPECT_THAT(read_text(stage.sink / name), StartsWith("inside "))
                << round << " " << name;
        const std::string met_the_link =
            folder.string() + " is a link; add the file it points to instead.";
        // Renames racing a lookup that must stay inside its folder can fail it again and again.
        const std::string lookup_raced = "Could not read " + folder.string() +
                                         ": it was moved while its files were being added.";
        if (!answer) { // the walk never reached the folder's files
            EXPECT_THAT(answer.error(), ::testing::AnyOf(met_the_link, lookup_raced));
            continue;
        }
        // How many files arrive depends on the timing, so no number is expected, just that the
        // answer and the Sink agree.
        EXPECT_EQ((*answer)["staged_files"].size(), sink.size()) << round;
        for (const auto& error : (*answer)["stage_errors"])
            EXPECT_THAT(error.get<std::string>(),
                        ::testing::AnyOf(met_the_link, lookup_raced,
                                         StartsWith("Could not add " + folder.string())))
                << round;
    }
}

TEST(StageSinkFiles, WalksATreeDeeperThanTheFoldersItKeepsOpen) {
    // Each level holds a file before its subfolder in name order and one after it, which the walk
    // reaches only on its way back up.
    Stage stage;
    stage.configure({{"status", "{}"}});
    const int depth = 100;
    fs::path folder = stage.drops / "deep";
    Json expected = Json::array();
    for (int level = 0; level < depth; ++level) {
        // Every file has its own content, so none is skipped as a duplicate.
        write_text(folder / ("a-" + std::to_string(level)), "a" + std::to_string(level));
        write_text(folder / ("z-" + std::to_string(level)), "z" + std::to_string(level));
        expected.push_back("a-" + std::to_string(level));
        // "m" sorts between "a-" and "z-", which puts the subfolder between the two files of its
        // level. The last "m" is never created, so level 99 is the bottom.
        folder /= "m";
    }
    // The expected order is a-0, a-1 up to a-99 on the way down, then z-99 back to z-0 on the way
    // up. A walk that lost its place in a folder it had closed would miss or repeat some of the z
    // files.
    for (int level = depth - 1; level >= 0; --level)
        expected.push_back("z-" + std::to_string(level));
    auto answer = stage_sink_files(stage.installation.string(), {(stage.drops / "deep").string()});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["staged_files"], expected);
    EXPECT_EQ((*answer)["stage_errors"], Json::array());
    EXPECT_EQ(read_text(stage.sink / "z-0"), "z0");
}

TEST(StageSinkFiles, StopsWhenNoNumberedNameIsFree) {
    Stage stage;
    write_text(stage.sink / "photo.jpg", "0");
    // Together with photo.jpg as number 1 this takes all 9999 candidates, the last being
    // photo-9999.jpg. Their content does not matter, as the name alone makes them taken.
    for (int n = 2; n <= 9999; ++n)
        write_text(stage.sink / ("photo-" + std::to_string(n) + ".jpg"), "");
    fs::path first = stage.drop("first.txt", "first");
    fs::path photo = stage.drop("photo.jpg", "photo");
    fs::path after = stage.drop("after.txt", "after");
    // Unlike a file that cannot be read, running out of names ends the whole command: the answer
    // is an error even though first.txt was already copied.
    EXPECT_EQ(stage.run({first.string(), photo.string(), after.string()}),
              error_answer("Tessary could not choose a free name in the Sink."));
    // No rollback: the file copied before the failure stays; the one after was never copied.
    EXPECT_EQ(read_text(stage.sink / "first.txt"), "first");
    EXPECT_FALSE(fs::exists(stage.sink / "after.txt"));
    EXPECT_FALSE(fs::exists(stage.sink / "photo-10000.jpg"));
}

TEST(StageSinkFiles, HandlesNamesThatAreNotUtf8) {
    Stage stage;
    stage.configure({{"status", "{}"}}); // the fake's listing cannot carry these bytes as JSON
    // Neither byte can occur in UTF-8. The path goes through the C++ call because the runner's
    // JSON request could not carry it.
    const std::string name = "\xff\xfe.jpg";
    fs::path path = stage.drop(name, "bytes");
    auto first = stage_sink_files(stage.installation.string(), {path.string()});
    ASSERT_TRUE(first) << first.error();
    // Each invalid byte appears in the answer as one U+FFFD (EF BF BD), hence two of them. The
    // file in the Sink keeps the original two bytes, so the reported name is for display and
    // cannot be used to open it.
    EXPECT_EQ((*first)["staged_files"], Json({"\xEF\xBF\xBD\xEF\xBF\xBD.jpg"}));
    EXPECT_EQ(read_text(stage.sink / name), "bytes");
    // The same file again, so add_anyway is needed to get past the check for known content. Its
    // own name is now taken, and number 2 replaces the unreadable stem with "import".
    auto second = stage_sink_files(stage.installation.string(), {path.string()},
                                   Placement::automatic, nullptr, KnownContent::add_anyway);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["staged_files"], Json({"import-2.jpg"}));
    auto missing = stage_sink_files(stage.installation.string(), {"/no/such/\xff"});
    ASSERT_FALSE(missing);
    // Messages go through the same replacement as names, so an error can be sent as JSON whatever
    // bytes the path holds.
    EXPECT_EQ(missing.error(), "Could not read /no/such/\xEF\xBF\xBD: No such file or directory");
}

} // namespace
} // namespace tessary
