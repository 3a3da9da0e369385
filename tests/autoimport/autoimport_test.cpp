// The portable core of automatic imports on real files and a real import history: which files of a
// card or a watched folder are listed, which are new against the source's memory, and an import
// that stages only those and remembers every file whose content is then in the archive's history.
#include "autoimport/source_import.hpp"
#include "autoimport/source_listing.hpp"
#include "autoimport/watching_settings.hpp"
#include "sink/import_history.hpp"
#include "support/keep_swapping.hpp"
#include "support/sample_installation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace tessary {
namespace {

using namespace tessary::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A worker that names the Sink "sink" and answers an empty status; `process` does nothing.
const std::string quiet_worker = R"(import json, sys
if sys.argv[1] == 'ensure':
    print(json.dumps({'sink_path': 'sink'}))
elif sys.argv[1] == 'status':
    print('{}')
)";

// Sorts the paths because the listings are compared as exact sequences, and the order in which a
// folder is read depends on the file system.
std::vector<std::string> paths_of(const std::vector<SourceFile>& files) {
    std::vector<std::string> paths;
    for (const auto& file : files)
        paths.push_back(file.path);
    std::ranges::sort(paths);
    return paths;
}

// The list covers each reason to leave a file out: thumbnails by suffix in either case (.THM,
// .thm), names or folders that begin with a dot, and files outside a DCIM folder. Depth counts
// too: "Internal shared storage/Sub/DCIM" is found at the third level, while "a/b/c/DCIM" at the
// fourth is not.
TEST(CardListing, FindsDcimFoldersNearTheRootAndLeavesOutThumbnailsAndHiddenFiles) {
    TempFolder card;
    for (const char* file :
         {"DCIM/100CANON/IMG_1.JPG", "DCIM/100CANON/IMG_1.THM", "DCIM/100CANON/img_2.thm",
          "DCIM/100CANON/.IMG_3.JPG", "DCIM/.thumbnails/t.jpg", "DCIM/101CANON/deep/MVI_4.MOV",
          "Phone/DCIM/Camera/IMG_5.HEIC", "Internal shared storage/Sub/DCIM/IMG_6.JPG",
          "a/b/c/DCIM/too_deep.JPG", ".hidden/DCIM/hidden.JPG", "MISC/notes.txt"})
        write_text(card / file, "x");
    // One link leads to a folder and one to a file, the latter under a name that would pass as a
    // photo. Neither shows up below, so being a link is enough to be left out, whatever the name.
    fs::create_symlink("/etc", card / "DCIM/100CANON/link");
    fs::create_symlink("/etc/hostname", card / "DCIM/100CANON/IMG_7.JPG");

    // This result is compared without sorting, so find_dcim_folders itself has to return its
    // folders in order, as paths relative to the card's root.
    const auto dcim = find_dcim_folders(card.path());
    EXPECT_THAT(dcim, ElementsAre("DCIM", "Internal shared storage/Sub/DCIM", "Phone/DCIM"));
    EXPECT_THAT(paths_of(list_card_files(card.path(), dcim)),
                ElementsAre("DCIM/100CANON/IMG_1.JPG", "DCIM/101CANON/deep/MVI_4.MOV",
                            "Internal shared storage/Sub/DCIM/IMG_6.JPG",
                            "Phone/DCIM/Camera/IMG_5.HEIC"));

    // A drive without any DCIM folder gives an empty list, which is an ordinary answer and not a
    // failure.
    TempFolder drive;
    write_text(drive / "Documents/report.pdf", "x");
    EXPECT_THAT(find_dcim_folders(drive.path()), IsEmpty());
}

// The pairs mark the edges of the rules. "scratch.TMP" is left out although its suffix is in
// capitals, "partial.parts" is listed because ".part" has to be the whole suffix, and
// ".git/config" is left out for its folder's name although its own name is plain.
TEST(FolderListing, LeavesOutHiddenEntriesAndPartialDownloads) {
    const struct {
        const char* name;
        bool listed;
    } cases[] = {{"photo.jpg", true},    {"video.part", false},   {"big.iso.crdownload", false},
                 {"scratch.TMP", false}, {".hidden", false},      {"partial.parts", true},
                 {".git/config", false}, {"a/b/c/deep.pdf", true}};
    TempFolder folder;
    for (const auto& entry : cases)
        write_text(folder / entry.name, "x");
    const auto listed = paths_of(list_folder_files(folder.path()));
    // Counting, instead of only looking for the name, also catches a file that is listed twice.
    for (const auto& entry : cases)
        EXPECT_EQ(std::ranges::count(listed, entry.name), entry.listed ? 1 : 0) << entry.name;
    // The second argument narrows the listing to a subfolder, yet the paths stay relative to the
    // folder itself: "a/b/c/deep.pdf" and not "c/deep.pdf". That keeps them comparable with the
    // paths of a full listing.
    EXPECT_THAT(paths_of(list_folder_files(folder.path(), "a/b")), ElementsAre("a/b/c/deep.pdf"));
}

// An installation and a card side by side in one temporary folder. The order of the fields
// matters: installation and card are built from temp, so temp has to be declared before them.
struct Import {
    TempFolder temp;
    ScopedEnv env;
    fs::path installation = make_installation_with_worker(temp / "tessary", quiet_worker);
    fs::path card = temp / "card";

    // Points the data folder into the temporary one before a test lists or imports anything, so
    // that code which goes by XDG_DATA_HOME stays away from the data of the user who runs the
    // tests.
    Import() { env.set("XDG_DATA_HOME", (temp / "data").string()); }

    std::vector<SourceFile> listing() { return list_card_files(card, {"DCIM"}); }
    // Lists the card anew on each call and keeps what the memory of "card-1" does not hold. A
    // failure is recorded as a test failure and then gives an empty list, so the caller can go on
    // without reading a value that is not there.
    std::vector<SourceFile> fresh() {
        auto files = new_files(installation.string(), card_source("card-1"), listing());
        EXPECT_TRUE(files) << files.error();
        return files.value_or(std::vector<SourceFile>{});
    }
    // Each import gets its own StagingProgress, so nothing from an earlier run, such as a request
    // to stop, carries over. The source is the same "card-1" that fresh() asks about, which is
    // what lets the two calls see each other's effect.
    SourceImportOutcome import(std::vector<SourceFile> files) {
        StagingProgress progress;
        return import_source({.instance_path = installation.string(),
                              .source = card_source("card-1"),
                              .root = card,
                              .files = std::move(files)},
                             progress);
    }
};

TEST(SourceImport, ImportsOnlyWhatTheCardsMemoryDoesNotHold) {
    Import at;
    write_text(at.card / "DCIM/A/1.JPG", "one");
    write_text(at.card / "DCIM/A/2.JPG", "two");
    // The same content as 1.JPG, added before from elsewhere: remembered, not copied again.
    write_text(at.card / "DCIM/B/1-copy.JPG", "one");
    ASSERT_EQ(at.fresh().size(), 3u);

    // Three files hold two different contents, "one" twice and "two" once. So two are added while
    // three count as being in the archive, and the duplicate is not reported as left behind.
    auto first = at.import(at.fresh());
    EXPECT_EQ(first.added, 2u);
    EXPECT_EQ(first.in_archive, 3u);
    EXPECT_THAT(first.not_copied, IsEmpty());
    EXPECT_THAT(sorted_names(at.installation / "sink"), ElementsAre("1.JPG", "2.JPG"));
    EXPECT_THAT(at.fresh(), IsEmpty());

    // The photos leave the Sink: still not new. A changed or added photo is.
    fs::remove_all(at.installation / "sink");
    // Only the content of the Sink is meant to be gone, so the folder itself is put back empty.
    fs::create_directories(at.installation / "sink");
    EXPECT_THAT(at.fresh(), IsEmpty());
    // The edit takes the file from 3 to 11 bytes, so the change shows in the size as well and the
    // test does not hang on how finely the file system keeps times.
    write_text(at.card / "DCIM/A/2.JPG", "two, edited");
    write_text(at.card / "DCIM/A/3.JPG", "three");
    EXPECT_THAT(paths_of(at.fresh()), ElementsAre("DCIM/A/2.JPG", "DCIM/A/3.JPG"));

    // The memory holds each file's path, size, time and digest as the staging read it.
    auto history = open_import_history(fs::canonical(at.installation));
    ASSERT_TRUE(history);
    auto remembered = history->remembered(card_source("card-1"));
    ASSERT_TRUE(remembered);
    // Still three entries, although the edited 2.JPG and the added 3.JPG were just found to be
    // new: asking what is new does not write to the memory, only the import did.
    ASSERT_EQ(remembered->size(), 3u);
    const auto copy = std::ranges::find(*remembered, "DCIM/B/1-copy.JPG", &RememberedFile::path);
    const auto original = std::ranges::find(*remembered, "DCIM/A/1.JPG", &RememberedFile::path);
    ASSERT_NE(copy, remembered->end());
    EXPECT_EQ(copy->digest, original->digest);
    EXPECT_EQ(copy->size, 3u);
    // Guards the comparison of digests above: two digests that were never filled in would be equal
    // as well.
    EXPECT_NE(copy->digest, ContentDigest{});
}

TEST(SourceImport, ListsWhatCouldNotBeReadAsNotCopiedAndRemembersNothingOfIt) {
    Import at;
    write_text(at.card / "DCIM/A/1.JPG", "one");
    write_text(at.card / "DCIM/A/2.JPG", "two");
    auto files = at.fresh();
    fs::remove(at.card / "DCIM/A/2.JPG"); // gone between the listing and the copy
    // The import goes on past the missing file: 1.JPG is added, and 2.JPG ends up in not_copied
    // together with one error.
    auto outcome = at.import(files);
    EXPECT_EQ(outcome.added, 1u);
    EXPECT_THAT(outcome.not_copied, ElementsAre("DCIM/A/2.JPG"));
    EXPECT_EQ(outcome.errors.size(), 1u);
    // With the file back on the card only 2.JPG is new. Had the failed copy been remembered, the
    // photo would be passed over from now on without ever having reached the archive.
    write_text(at.card / "DCIM/A/2.JPG", "two");
    EXPECT_THAT(paths_of(at.fresh()), ElementsAre("DCIM/A/2.JPG"));
}

TEST(SourceImport, StopsWithoutRememberingWhatWasNotCopied) {
    Import at;
    for (int n = 0; n < 5; ++n)
        write_text(at.card / ("DCIM/A/" + std::to_string(n) + ".JPG"), std::to_string(n));
    StagingProgress progress;
    progress.request_stop(1); // the next staging is stopped before its first file
    auto outcome = import_source({.instance_path = at.installation.string(),
                                  .source = card_source("card-1"),
                                  .root = at.card,
                                  .files = at.fresh()},
                                 progress);
    // Being stopped before the first file may be reported either way, as a stop or as a failure.
    // What counts is below: nothing added, all five files named as not copied, and all five still
    // new afterwards.
    EXPECT_TRUE(outcome.stopped || outcome.failure);
    EXPECT_EQ(outcome.added, 0u);
    EXPECT_EQ(outcome.not_copied.size(), 5u);
    EXPECT_EQ(at.fresh().size(), 5u);
}

// A folder on the card swapped for a link to a folder the card's owner cannot read, with files of
// the same names: once before the import and, racing it, again and again during it.
TEST(SourceImport, NeverFollowsAFolderOnTheCardSwappedForALink) {
    Import at;
    const std::vector<std::string> names = {"1.JPG", "2.JPG", "3.JPG"};
    // The files have the same names on both sides and differ in how their content begins, "card "
    // or "private ". A name in the Sink would prove nothing, the content tells which folder was
    // read.
    for (const auto& name : names) {
        write_text(at.card / "DCIM/A" / name, "card " + name);
        write_text(at.temp / "private" / name, "private " + name);
    }
    // The listing is taken while DCIM/A is still a real folder. The swap comes after it, so the
    // import works from paths that were right when they were listed.
    const auto files = at.fresh();
    fs::rename(at.card / "DCIM/A", at.temp / "was-A");
    fs::create_directory_symlink(at.temp / "private", at.card / "DCIM/A");
    auto outcome = at.import(files);
    EXPECT_EQ(outcome.added, 0u);
    EXPECT_THAT(sorted_names(at.installation / "sink"), IsEmpty());
    EXPECT_EQ(outcome.not_copied.size(), names.size());
    for (const auto& error : outcome.errors)
        EXPECT_THAT(error, ::testing::HasSubstr("it was moved while its files were being added"));

    // Removing the link leaves the private folder it leads to untouched. The real folder then gets
    // its name back for the racing part.
    fs::remove(at.card / "DCIM/A");
    fs::rename(at.temp / "was-A", at.card / "DCIM/A");
    // Many more files keep the import busy for longer, which gives the swaps more chances to fall
    // in the middle of it.
    for (int i = 0; i < 200; ++i)
        write_text(at.card / "DCIM/A" / ("more-" + std::to_string(i) + ".JPG"), "card more");
    for (int round = 0; round < 3; ++round) {
        const fs::path link = at.temp / "link";
        fs::create_directory_symlink(at.temp / "private", link);
        const fs::path folder = at.card / "DCIM/A";
        // Listed before the swapping starts, so that only the import runs against the moving
        // folder.
        const auto listed = at.fresh();
        {
            // The inner block ends the swapper's life right after the import, so the clean-up and
            // the checks below come after its destructor.
            KeepSwapping swapping(folder, link);
            // The outcome is not looked at, since how many files get through depends on the race.
            // The only rule here is about the content of those that do.
            at.import(listed);
        }
        // The swapping may end with the link in the folder's place. One more exchange, which
        // switches both names in a single step, puts the folder back. Without it the remove below
        // would meet a folder with files in it and throw, and the next round would start on the
        // link.
        if (fs::is_symlink(folder))
            ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        fs::remove(link);
        for (const auto& name : sorted_names(at.installation / "sink"))
            EXPECT_THAT(read_text(at.installation / "sink" / name), ::testing::StartsWith("card "))
                << round << " " << name;
    }
}

TEST(WatchingSettings, SurviveARoundTripAndIgnoreWhatTheyDoNotKnow) {
    TempFolder temp;
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", temp.path().string());
    EXPECT_FALSE(read_watching_settings().installation);

    WatchingSettings settings;
    settings.installation = "/srv/tessary";
    // The second path ends in the single byte E9, which is not valid UTF-8. Folder names are plain
    // bytes on Linux, so the settings have to bring back even a name that JSON text cannot hold as
    // it is.
    settings.folders = {"/home/u/Camera Uploads", std::string("/home/u/caf\xe9", 12)};
    settings.cards["1234-ABCD"] = {.name = "EOS_DIGITAL", .when_inserted = "import"};
    ASSERT_TRUE(write_watching_settings(settings));
    const fs::path file = temp / "tessary-desktop/watching.json";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // No permission bit may be set for the group or for others, so the file can be opened by its
    // owner alone.
    EXPECT_EQ(info.st_mode & 077, 0u);

    const auto back = read_watching_settings();
    EXPECT_EQ(back.installation, settings.installation);
    EXPECT_EQ(back.folders, settings.folders);
    EXPECT_EQ(back.cards.at("1234-ABCD").when_inserted, "import");

    // A choice the service does not know is read as "ask"; a broken file as no settings.
    write_text(file, R"({"cards": {"X": {"name": "X", "when_inserted": "always"}}})");
    EXPECT_EQ(read_watching_settings().cards.at("X").when_inserted, "ask");
    write_text(file, "{not json");
    EXPECT_TRUE(read_watching_settings().cards.empty());
}

} // namespace
} // namespace tessary
