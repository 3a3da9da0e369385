// Copies into a Sink on a file system that has neither hard links nor a rename that refuses an
// existing name (a small FUSE file system, refusing_sink.py). Nothing there may be replaced, and a
// crash at any moment of a copy must leave no empty or partial file under a photo's name: the
// worker would import it, and the next staging would keep it and number the real copy around it.
// Needs root and /dev/fuse; skipped where they are missing.
#include "sink/copy.hpp"
#include "support/sample_installation.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

namespace tessary {
namespace {

using namespace tessary::testing;

constexpr long fuse_magic = 0x65735546;
constexpr std::string_view hidden_prefix = ".tessary-import-";

bool fuse_usable() {
    return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0 &&
           ::access("/usr/bin/python3", X_OK) == 0 &&
           ::access("/usr/lib/python3/dist-packages/fusepy.py", R_OK) == 0;
}

bool is_fuse_mount(const fs::path& folder) {
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == fuse_magic;
}

template <class Done> bool wait_for(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// refusing_sink.py serving `store` at `mount` until destroyed, where FUSE is usable; with `hold`,
// its first call of that operation waits while `marker` exists (see the script).
class RefusingSink {
  public:
    RefusingSink(const fs::path& store, const fs::path& mount, const std::string& hold = {},
                 const fs::path& marker = {})
        : mount_(mount) {
        if (!fuse_usable())
            return;
        fs::create_directories(store);
        fs::create_directories(mount);
        std::vector<std::string> args = {"/usr/bin/python3",
                                         (source_dir() / "tests/sink/refusing_sink.py").string(),
                                         store.string(), mount.string()};
        if (!hold.empty()) {
            args.push_back(hold);
            args.push_back(marker.string());
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        mounted_ = wait_for([&] { return is_fuse_mount(mount); });
    }
    RefusingSink(const RefusingSink&) = delete;
    RefusingSink& operator=(const RefusingSink&) = delete;
    ~RefusingSink() {
        if (pid_ < 0)
            return;
        auto unmounted = run_process({.program = "fusermount3", .args = {"-u", "-z", mount_}});
        if (!unmounted || unmounted->exit_code != 0)
            ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    bool mounted() const { return mounted_; }

  private:
    fs::path mount_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

#define MOUNT_OR_SKIP(sink)                                                                        \
    if (!fuse_usable())                                                                            \
        GTEST_SKIP() << "needs root, /dev/fuse and python3-fusepy for a FUSE Sink";                \
    if (!(sink).mounted())                                                                         \
        GTEST_SKIP() << "the FUSE Sink could not be mounted here";

// Names in `store` other than the temporary files of copies.
std::vector<std::string> real_names(const fs::path& store) {
    std::vector<std::string> names = sorted_names(store);
    std::erase_if(names, [](const std::string& name) { return name.starts_with(hidden_prefix); });
    return names;
}

CopyOutcome copy_file(const fs::path& source, const fs::path& sink, std::string_view name) {
    auto folder = open_sink_folder(sink, Placement::automatic);
    if (!folder)
        return {.status = CopyStatus::failed, .error = folder.error()};
    struct stat checked {};
    EXPECT_EQ(::lstat(source.c_str(), &checked), 0);
    return copy_into_sink(AT_FDCWD, source.c_str(), checked, *folder, name);
}

// The file system really refuses both ways of naming that never replace, so the copies below
// take the last one.
void expect_no_link_nor_noreplace(const fs::path& mount) {
    const fs::path a = mount / "probe-a", b = mount / "probe-b";
    write_text(a, "a");
    const int linked = ::link(a.c_str(), b.c_str());
    const int link_error = errno;
    const int renamed = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE);
    const int rename_error = errno;
    EXPECT_TRUE(linked != 0 && link_error == EPERM);
    EXPECT_TRUE(renamed != 0 && rename_error == EINVAL);
    fs::remove(a);
}

TEST(RefusingSink, NamesEveryDropBesideTakenNamesAndReplacesNothing) {
    TempFolder temp;
    RefusingSink sink(temp / "store", temp / "sink");
    MOUNT_OR_SKIP(sink);
    expect_no_link_nor_noreplace(temp / "sink");
    write_text(temp / "store/photo.jpg", "the user's own photo");
    write_text(temp / "store/photo-2.jpg", "");
    const std::string first(3 * 1024 * 1024 + 7, 'a');
    write_text(temp / "drop1/photo.jpg", first);
    write_text(temp / "drop2/photo.jpg", "the second drop");

    CopyOutcome one = copy_file(temp / "drop1/photo.jpg", temp / "sink", "photo.jpg");
    CopyOutcome two = copy_file(temp / "drop2/photo.jpg", temp / "sink", "photo.jpg");

    EXPECT_EQ(one.status, CopyStatus::placed);
    EXPECT_EQ(one.name, "photo-3.jpg");
    EXPECT_EQ(two.status, CopyStatus::placed);
    EXPECT_EQ(two.name, "photo-4.jpg");
    EXPECT_EQ(sorted_names(temp / "store"),
              (std::vector<std::string>{"photo-2.jpg", "photo-3.jpg", "photo-4.jpg", "photo.jpg"}));
    EXPECT_EQ(read_text(temp / "store/photo.jpg"), "the user's own photo");
    EXPECT_EQ(read_text(temp / "store/photo-2.jpg"), "");
    EXPECT_TRUE(read_text(temp / "store/photo-3.jpg") == first);
    EXPECT_EQ(read_text(temp / "store/photo-4.jpg"), "the second drop");
}

TEST(RefusingSink, CopiesNamedAtTheSameTimeNeverTakeOneName) {
    TempFolder temp;
    RefusingSink sink(temp / "store", temp / "sink");
    MOUNT_OR_SKIP(sink);
    constexpr int copies = 6;
    for (int round = 0; round < 3; ++round) {
        std::vector<fs::path> sources;
        for (int i = 0; i < copies; ++i) {
            sources.push_back(
                temp / ("drops/" + std::to_string(round) + "-" + std::to_string(i) + "/photo.jpg"));
            write_text(sources.back(), "drop " + std::to_string(i));
        }
        // Each copy opens the Sink on its own, as separate stagings (or processes) do, and all
        // of them come to naming together.
        std::barrier ready(copies);
        std::vector<CopyOutcome> outcomes(copies);
        {
            std::vector<std::jthread> threads;
            for (int i = 0; i < copies; ++i) {
                threads.emplace_back([&, i] {
                    auto folder = open_sink_folder(temp / "sink", Placement::automatic);
                    struct stat checked {};
                    ::lstat(sources[i].c_str(), &checked);
                    auto pending = folder ? prepare_copy(AT_FDCWD, sources[i].c_str(), checked,
                                                         *folder, "photo.jpg")
                                          : std::unexpected(CopyOutcome{});
                    ready.arrive_and_wait();
                    outcomes[i] = pending ? name_copy(std::move(*pending)) : pending.error();
                });
            }
        }
        std::vector<std::string> contents;
        for (const CopyOutcome& outcome : outcomes) {
            ASSERT_EQ(outcome.status, CopyStatus::placed);
            contents.push_back(read_text(temp / "store" / outcome.name));
        }
        std::ranges::sort(contents);
        for (int i = 0; i < copies; ++i)
            EXPECT_EQ(contents[i], "drop " + std::to_string(i)) << "round " << round;
        EXPECT_EQ(real_names(temp / "store").size(), copies) << "round " << round;
        for (const std::string& name : sorted_names(temp / "store"))
            fs::remove(temp / "store" / name);
    }
}

// The runner is killed while its copy waits in the file system at each step: writing the copy,
// flushing it, naming it. Afterwards no file stands under a real name, so the worker finds
// nothing to import; the next staging of the same file places it under its own name, whole, and
// takes away what the killed copy left.
TEST(RefusingSink, AStagingKilledAtAnyStepLeavesNoFileUnderARealName) {
    for (const std::string operation : {"write", "fsync", "rename"}) {
        SCOPED_TRACE(operation);
        TempFolder temp;
        const fs::path installation = make_sample_installation(temp / "tessary");
        const fs::path store = temp / "store";
        const fs::path marker = temp / "held";
        RefusingSink sink(store, installation / "sink", operation, marker);
        MOUNT_OR_SKIP(sink);
        const std::string photo(2 * 1024 * 1024 + 3, 'p');
        write_text(temp / "drop/photo.jpg", photo);
        const Json stage =
            request("stage_sink_files", {{"instancePath", installation.string()},
                                         {"paths", {(temp / "drop/photo.jpg").string()}}});
        {
            RunnerSession runner;
            runner.send(stage);
            ASSERT_TRUE(wait_for([&] { return fs::exists(marker); }));
            ::kill(runner.pid(), SIGKILL);
            fs::remove(marker); // the held call now fails, and the killed runner ends
        }
        EXPECT_EQ(real_names(store), std::vector<std::string>{});

        const Json status =
            run_command(request("sink_status", {{"instancePath", installation.string()}}));
        EXPECT_EQ(status["ok"]["summary"]["batches"], 0) << status.dump();

        const Json again = run_command(stage);
        EXPECT_EQ(again["ok"]["staged_files"], Json({"photo.jpg"})) << again.dump();
        EXPECT_EQ(sorted_names(store), std::vector<std::string>{"photo.jpg"});
        EXPECT_TRUE(read_text(store / "photo.jpg") == photo);
    }
}

} // namespace
} // namespace tessary
