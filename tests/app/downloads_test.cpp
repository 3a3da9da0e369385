// Where portal downloads go and under which name: never the home folder itself, never a hidden
// file, never a file that already exists.
#include "app/desktop/downloads.hpp"
#include "common/fs.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tessary {
namespace {

using testing::TempFolder;

// Checks which folder and name a download gets, how its file is created on disk, and when
// DownloadGate saves, asks about or cancels a download. The folder and name rules are tables of
// strings, while the create_download_file tests work in a temporary folder and look at the paths
// returned or at what is on disk afterwards. For the gate, small helper functions build GateStep
// values and one loop replays them. The gate remembers earlier steps, so the order within a case
// is part of what is tested.
TEST(Downloads, GoToTheDownloadFolderNeverTheHomeFolder) {
    TempFolder temp;
    const std::string home = temp.path().string();
    struct Case {
        std::string configured, expected;
    };
    const Case cases[] = {
        {"", home + "/Downloads"},
        {home, home + "/Downloads"},
        {home + "/", home + "/Downloads"},
        {home + "/./", home + "/Downloads"}, // the same folder written differently
        {home + "/Fetched", home + "/Fetched"},
        {"/srv/downloads", "/srv/downloads"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_folder(c.configured, home), c.expected) << c.configured;
    // A slash at the end of the home argument must not be doubled in the result.
    EXPECT_EQ(download_folder("", home + "/"), home + "/Downloads");
}

TEST(Downloads, NamesArePlainVisibleFileNames) {
    struct Case {
        std::string suggested, expected;
    };
    // The expected name is what follows the last slash, without its leading dots: "/etc/.profile"
    // gives ".profile" and then "profile". Where nothing remains, as for "a/b/" or "..", it is
    // "download". Bytes of a UTF-8 name and spaces stay as they are.
    const Case cases[] = {
        {"report.csv", "report.csv"},
        {".bashrc", "bashrc"},
        {"..hidden.txt", "hidden.txt"},
        {"../report.csv", "report.csv"},
        {"/etc/.profile", "profile"},
        {"a/b/", "download"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {"f\xC3\xBCr mich.pdf", "f\xC3\xBCr mich.pdf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_file_name(c.suggested), c.expected) << c.suggested;
}

TEST(Downloads, TakeTheFirstFreeNameAndCreateTheFolder) {
    TempFolder temp;
    // Neither "new" nor "Downloads" exists yet, so the first call has to make both levels.
    const std::string folder = (temp / "new/Downloads").string();
    std::vector<std::string> made;
    // Each call leaves its file behind, which is why a repeated name finds the earlier ones taken
    // and moves on to the next number.
    for (const char* name : {"report.csv", "report.csv", "report.csv", "notes", "notes",
                             "archive.tar.gz", "archive.tar.gz"}) {
        auto path = create_download_file(folder, name);
        ASSERT_TRUE(path) << path.error();
        // The extra 1 skips the slash between folder and name.
        made.push_back(path->substr(folder.size() + 1));
    }
    // The number goes before the last extension only, so archive.tar.gz becomes "archive.tar
    // (1).gz"; a name without a dot gets it at the end.
    EXPECT_EQ(made,
              (std::vector<std::string>{"report.csv", "report (1).csv", "report (2).csv", "notes",
                                        "notes (1)", "archive.tar.gz", "archive.tar (1).gz"}));
}

TEST(Downloads, NeverReplaceWhatIsThere) {
    TempFolder temp;
    const std::string folder = temp.path().string();
    testing::write_text(temp / "kept.txt", "mine");
    ::symlink((temp / "elsewhere").c_str(), (temp / "dangling.txt").c_str());
    auto kept = create_download_file(folder, "kept.txt");
    // The link's target does not exist, so an existence check that follows links would call this
    // name free. The link itself occupies it, hence "dangling (1).txt".
    auto dangling = create_download_file(folder, "dangling.txt");
    ASSERT_TRUE(kept && dangling);
    EXPECT_EQ(*kept, folder + "/kept (1).txt");
    EXPECT_EQ(*dangling, folder + "/dangling (1).txt");
    EXPECT_EQ(testing::read_text(temp / "kept.txt"), "mine");
    EXPECT_FALSE(fs::exists(temp / "elsewhere")); // a link is not followed to create its target
}

// All eight threads want the same name in the same folder. Finding a free name and claiming it
// must therefore be one step: two threads that both saw it free would otherwise return the same
// path.
TEST(Downloads, DownloadsStartedTogetherGetDistinctFiles) {
    TempFolder temp;
    const std::string folder = temp.path().string();
    // Sized before any thread starts. Each thread writes only its own element through a reference,
    // so no lock is needed, but growing the vector later would leave those references dangling.
    std::vector<std::string> paths(8);
    std::vector<std::thread> threads;
    for (auto& path : paths)
        threads.emplace_back([&] { path = create_download_file(folder, "same.bin").value_or(""); });
    // The paths may be read only after every thread has been joined.
    for (auto& thread : threads)
        thread.join();
    // std::ranges::unique compares neighbours only, so equal paths must first be brought together.
    std::ranges::sort(paths);
    EXPECT_EQ(std::ranges::unique(paths).begin(), paths.end());
    // A failed call leaves an empty string, and a single one would pass the uniqueness check
    // above.
    EXPECT_EQ(std::ranges::count(paths, ""), 0);
}

TEST(Downloads, ReportAFolderThatCannotBeMade) {
    TempFolder temp;
    // A regular file stands where the parent folder would have to be, which stops the creation
    // even for root.
    testing::write_text(temp / "file", "");
    auto path = create_download_file((temp / "file/Downloads").string(), "a.txt");
    ASSERT_FALSE(path);
    // rfind with position 0 can match only at the very start, so this checks the prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(path.error().rfind("Could not create ", 0), 0u) << path.error();
}

// Steps of one run: a gesture in a window, a download in a window from a host (with the verdict
// expected), or the user's answer for a host.
struct GateStep {
    // Decides which other fields the replay uses: window for gesture, download and close, host for
    // download and answer, verdict for download, allowed for answer.
    enum class Kind { gesture, download, answer, close } kind;
    int window = 0;
    std::string host;
    DownloadGate::Verdict verdict = DownloadGate::Verdict::save; // for a download
    bool allowed = false;                                        // for an answer
};

using Kind = GateStep::Kind;
using Verdict = DownloadGate::Verdict;

// The {} fills verdict with a placeholder that the replay does not look at for this kind of step.
GateStep gesture(int window) {
    return {Kind::gesture, window, "", {}, false};
}
GateStep download(int window, std::string host, Verdict verdict) {
    return {Kind::download, window, std::move(host), verdict, false};
}
GateStep answer(std::string host, bool allowed) {
    return {Kind::answer, 0, std::move(host), {}, allowed};
}
// <unistd.h> also declares a close(int); inside this namespace the name finds this function, which
// only builds a step.
GateStep close(int window) {
    return {Kind::close, window, "", {}, false};
}

TEST(DownloadGate, SavesWhatTheUserStartedAndAsksOncePerHostForTheRest) {
    struct Case {
        std::string name;
        std::vector<GateStep> steps;
    };
    const std::string a = "a.example", b = "b.example";
    // Gestures do not add up: in the second case two in a row are followed by one save, and the
    // next download asks. With separate hosts, b is asked about at once because a's download
    // already used window 1's free one, and b stays cancelled after a's answer until its own
    // arrives. In the last case, closing window 1 gives its next download a free save again.
    const std::vector<Case> cases = {
        {"one download without a gesture is saved, the next asks, the rest wait cancelled",
         {download(1, a, Verdict::save), download(1, a, Verdict::ask),
          download(1, a, Verdict::cancel), download(1, a, Verdict::cancel)}},
        {"every gesture allows one more download",
         {download(1, a, Verdict::save), gesture(1), download(1, a, Verdict::save), gesture(1),
          gesture(1), download(1, a, Verdict::save), download(1, a, Verdict::ask)}},
        {"allowed: the host's downloads are saved from then on, in any window",
         {download(1, a, Verdict::save), download(1, a, Verdict::ask), answer(a, true),
          download(1, a, Verdict::save), download(1, a, Verdict::save),
          download(2, a, Verdict::save), download(2, a, Verdict::save)}},
        {"blocked: the host's own downloads are cancelled, the user's are still saved",
         {download(1, a, Verdict::save), download(1, a, Verdict::ask), answer(a, false),
          download(1, a, Verdict::cancel), gesture(1), download(1, a, Verdict::save),
          download(1, a, Verdict::cancel)}},
        {"hosts are asked separately",
         {download(1, a, Verdict::save), download(1, a, Verdict::ask), download(1, b, Verdict::ask),
          answer(a, false), download(1, b, Verdict::cancel), answer(b, true),
          download(1, b, Verdict::save), download(1, a, Verdict::cancel)}},
        {"windows have their own allowance; a closed one's is forgotten",
         {download(1, a, Verdict::save), download(2, a, Verdict::save),
          download(2, a, Verdict::ask), close(1), download(1, b, Verdict::save)}},
    };
    for (const auto& c : cases) {
        // A new gate for each case, so answers and used allowances do not carry over to the next.
        DownloadGate gate;
        // Only the addresses of these elements matter, as window identities. Steps may use window
        // numbers 0 to 2; a higher one needs a larger array.
        int windows[3] = {};
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const GateStep& step = c.steps[i];
            const DownloadGate::Window window = &windows[step.window];
            switch (step.kind) {
            case Kind::gesture:
                gate.note_user_gesture(window);
                break;
            case Kind::download:
                // Steps count from 0 in the message, so "step 1" is the second entry of the case.
                EXPECT_EQ(gate.decide(window, step.host), step.verdict) << c.name << ", step " << i;
                break;
            case Kind::answer:
                gate.answer(step.host, step.allowed);
                break;
            case Kind::close:
                gate.forget(window);
                break;
            }
        }
    }
}

} // namespace
} // namespace tessary
