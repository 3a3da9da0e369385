// Copying one file into the Sink: a source that changes while it is read, a stop, a copy the
// caller declines, and the temporary files an interrupted copy left behind. Each case runs with
// both placements, and after each the Sink holds exactly what it should: no partial file under a
// real name and no temporary file.
#include "sink/copy.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>

namespace tessary {
namespace {

using namespace tessary::testing;

// Runs single-file copies into a Sink folder inside a fresh temporary folder and checks the
// outcome status and the folder's exact listing. A test writes the source, takes its lstat as the
// "checked" state and hands both to the copy, so whatever happens to the path afterwards can be
// told apart from the file that was checked. Changes during a copy are made from the chunk hook,
// which runs inside the copy call itself, so no second thread or timing is involved. The last test
// covers opening the folder, which clears leftover temporary files.
struct SinkCopy {
    // Must stay ahead of the two paths: members are initialised in declaration order, and both are
    // built from it.
    TempFolder temp;
    fs::path sink = temp / "sink";
    fs::path source = temp / "photo.jpg";

    SinkCopy() { fs::create_directories(sink); }

    // Takes the lstat right before copying, so only a change made by a hook can make the source
    // differ from it. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    CopyOutcome copy(Placement placement, const CopyHooks& hooks = {}) {
        auto folder = open_sink_folder(sink, placement);
        EXPECT_TRUE(folder.has_value());
        struct stat checked {};
        EXPECT_EQ(::lstat(source.c_str(), &checked), 0);
        return copy_into_sink(AT_FDCWD, source.c_str(), checked, *folder, "photo.jpg", hooks);
    }
};

// 3,145,733 bytes: the odd 5 keep the length from being a whole number of MiB, so the end of the
// file is a short piece.
const std::string three_chunks(3 * 1024 * 1024 + 5, 'x');

TEST(CopyIntoSink, PlacesTheWholeFileAndShowsEveryChunkOnce) {
    for (Placement placement : {Placement::unnamed_then_link, Placement::hidden_then_link}) {
        SinkCopy sink;
        write_text(sink.source, three_chunks);
        // Occupies the wanted name, so the copy has to move on to "photo-2.jpg" and leave this
        // file in place.
        write_text(sink.sink / "photo.jpg", "taken");
        std::string seen;
        CopyOutcome outcome = sink.copy(placement, {.on_chunk = [&](std::span<const char> chunk) {
                                            seen.append(chunk.data(), chunk.size());
                                        }});
        EXPECT_EQ(outcome.status, CopyStatus::placed);
        EXPECT_EQ(outcome.name, "photo-2.jpg");
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text. A chunk
        // skipped or shown twice would change the length.
        EXPECT_TRUE(seen == three_chunks);
        EXPECT_TRUE(read_text(sink.sink / "photo-2.jpg") == three_chunks);
        EXPECT_EQ(sorted_names(sink.sink), (std::vector<std::string>{"photo-2.jpg", "photo.jpg"}));
    }
}

TEST(CopyIntoSink, NeverPlacesASourceThatChangesOrACopyThatIsStopped) {
    std::atomic<bool> stop = false;
    struct Case {
        const char* name;
        // Runs after the first chunk was read, with the source's path.
        std::function<void(const fs::path&)> meanwhile;
        CopyStatus expected;
    } cases[] = {
        {"truncated", [](const fs::path& p) { ::truncate(p.c_str(), 1000); }, CopyStatus::changed},
        {"emptied", [](const fs::path& p) { ::truncate(p.c_str(), 0); }, CopyStatus::changed},
        {"grown",
         [](const fs::path& p) {
             // Appending takes the size from 3,145,733 to 3,145,737 bytes.
             UniqueFd fd(::open(p.c_str(), O_WRONLY | O_APPEND));
             ASSERT_EQ(::write(fd.get(), "more", 4), 4);
         },
         CopyStatus::changed},
        {"rewritten in place, same size",
         [](const fs::path& p) {
             UniqueFd fd(::open(p.c_str(), O_WRONLY));
             // The size stays the same here, so it cannot reveal the change. The access time is
             // left alone and the modification time set explicitly, after the write, so that it
             // differs however coarse the file system's clock is.
             const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
             ASSERT_EQ(::pwrite(fd.get(), "y", 1, 10), 1);
             ::futimens(fd.get(), later);
         },
         CopyStatus::changed},
        {"replaced by another file",
         [](const fs::path& p) {
             // Written next to the source, outside the Sink, so the extra file never shows up in
             // the Sink's listing.
             write_text(p.string() + ".new", three_chunks);
             fs::rename(p.string() + ".new", p);
         },
         CopyStatus::placed},
        {"stopped", [&](const fs::path&) { stop = true; }, CopyStatus::stopped},
    };
    for (Placement placement : {Placement::unnamed_then_link, Placement::hidden_then_link}) {
        for (const auto& c : cases) {
            // A new fixture for each case, because the cases damage the source and a placed copy
            // would take the name.
            SinkCopy sink;
            write_text(sink.source, three_chunks);
            // Shared by all cases: the "stopped" case leaves it true, which would otherwise stop
            // the first case of the second placement too.
            stop = false;
            bool first = true;
            CopyOutcome outcome = sink.copy(placement, {.on_chunk =
                                                            [&](std::span<const char>) {
                                                                // True for the first chunk only; without it "grown"
                                                                // would append again at every further chunk.
                                                                if (std::exchange(first, false))
                                                                    c.meanwhile(sink.source);
                                                            },
                                                        .stop = &stop});
            EXPECT_EQ(outcome.status, c.expected) << c.name;
            // A file renamed over the source does not disturb the open copy: the checked file
            // is copied whole. Otherwise nothing at all is left in the Sink.
            if (c.expected == CopyStatus::placed)
                EXPECT_TRUE(read_text(sink.sink / "photo.jpg") == three_chunks) << c.name;
            else
                EXPECT_TRUE(sorted_names(sink.sink).empty()) << c.name;
        }
    }
}

TEST(PendingCopy, LeavesNothingWhenDroppedAndStandsWholeOnceNamedAfterABatchWriteOut) {
    for (Placement placement : {Placement::unnamed_then_link, Placement::hidden_then_link}) {
        SinkCopy sink;
        write_text(sink.source, three_chunks);
        auto folder = open_sink_folder(sink.sink, placement);
        ASSERT_TRUE(folder);
        struct stat checked {};
        ASSERT_EQ(::lstat(sink.source.c_str(), &checked), 0);
        {
            // Goes out of scope unnamed, so its destructor has to clean up before the listing
            // below is taken.
            auto dropped =
                prepare_copy(AT_FDCWD, sink.source.c_str(), checked, *folder, "photo.jpg");
            ASSERT_TRUE(dropped);
        }
        EXPECT_TRUE(sorted_names(sink.sink).empty());
        auto kept = prepare_copy(AT_FDCWD, sink.source.c_str(), checked, *folder, "photo.jpg");
        ASSERT_TRUE(kept);
        // Comes before naming, and its result is passed on to name_copy for each copy the batch
        // covered.
        const bool written_out = write_out_copies(*folder);
        EXPECT_EQ(name_copy(std::move(*kept), written_out).status, CopyStatus::placed);
        EXPECT_EQ(sorted_names(sink.sink), std::vector<std::string>{"photo.jpg"});
        EXPECT_TRUE(read_text(sink.sink / "photo.jpg") == three_chunks);
    }
}

TEST(CopyIntoSink, RefusesAPathThatNoLongerNamesTheCheckedFile) {
    for (Placement placement : {Placement::unnamed_then_link, Placement::hidden_then_link}) {
        SinkCopy sink;
        write_text(sink.source, "checked");
        auto folder = open_sink_folder(sink.sink, placement);
        ASSERT_TRUE(folder);
        struct stat checked {};
        // Taken while the original file exists; both replacements below are measured against this
        // one state.
        ASSERT_EQ(::lstat(sink.source.c_str(), &checked), 0);
        fs::remove(sink.source);
        write_text(sink.temp / "other", "other");
        fs::create_symlink(sink.temp / "other", sink.source);
        EXPECT_EQ(
            copy_into_sink(AT_FDCWD, sink.source.c_str(), checked, *folder, "photo.jpg").status,
            CopyStatus::changed);
        // Removes the link itself, not the file it points to.
        fs::remove(sink.source);
        // 29 bytes against the 7 of "checked", so the two differ even if the file system reuses
        // the inode number.
        write_text(sink.source, "a new file under the old name");
        EXPECT_EQ(
            copy_into_sink(AT_FDCWD, sink.source.c_str(), checked, *folder, "photo.jpg").status,
            CopyStatus::changed);
        EXPECT_TRUE(sorted_names(sink.sink).empty());
    }
}

TEST(OpenSinkFolder, RemovesTemporaryFilesLeftByAnInterruptedCopyOnly) {
    SinkCopy sink;
    // The one entry that should go: a regular file with the temporary prefix that nobody holds
    // locked.
    write_text(sink.sink / ".tessary-import-0badc0de", "half a copy");
    write_text(sink.sink / ".tessary-import-feedf00d", "a copy still being written");
    write_text(sink.sink / ".tessary-notes", "not ours");
    write_text(sink.sink / "photo.jpg", "a dropped file");
    // Matches the prefix but is a folder, so it has to stay.
    fs::create_directories(sink.sink / ".tessary-import-folder");
    // Another copy holds its temporary file locked while it writes it.
    UniqueFd writing(::open((sink.sink / ".tessary-import-feedf00d").c_str(), O_RDONLY));
    // An flock belongs to the open file description, so it also conflicts with another open in
    // this same process. The descriptor has to stay open until the folder has been opened, as
    // closing it would release the lock.
    ASSERT_EQ(::flock(writing.get(), LOCK_EX), 0);
    ASSERT_TRUE(open_sink_folder(sink.sink, Placement::automatic));
    EXPECT_EQ(sorted_names(sink.sink),
              (std::vector<std::string>{".tessary-import-feedf00d", ".tessary-import-folder",
                                        ".tessary-notes", "photo.jpg"}));
}

} // namespace
} // namespace tessary
