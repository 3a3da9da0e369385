// The import history on a real SQLite file: SHA-256 digests read piece by piece, records that
// survive reopening, byte-string paths kept unchanged, private files in WAL mode, and histories
// that cannot be read: moved aside, never in the way of the next import.
#include "sink/content_digest.hpp"
#include "sink/import_history.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace tessary {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_text;

ContentDigest digest_of(std::string_view content) {
    Sha256 sha;
    sha.update(content);
    return sha.finish();
}

ImportRecord record_of(std::string_view content, std::string path, std::string sink_name) {
    return {.digest = digest_of(content),
            .size = content.size(),
            .original_path = std::move(path),
            .sink_name = std::move(sink_name),
            .added_at = 1'700'000'000};
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Files in `folder` whose names start with `prefix`.
std::vector<fs::path> files_starting(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().native().starts_with(prefix))
            found.push_back(entry.path());
    }
    return found;
}

// One row of the history as a plain SQLite reader sees it.
struct StoredRow {
    std::string original_path, original_name, sink_name;
    long long size = 0, added_at = 0;
    std::string journal_mode;
};

StoredRow read_only_row(const fs::path& file) {
    StoredRow row;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT original_path, original_name, sink_name, size, added_at "
                                 "FROM imports",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    auto blob = [&](int column) {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, column));
        return std::string(data ? data : "", sqlite3_column_bytes(statement, column));
    };
    if (sqlite3_step(statement) == SQLITE_ROW) {
        row.original_path = blob(0);
        row.original_name = blob(1);
        row.sink_name = blob(2);
        row.size = sqlite3_column_int64(statement, 3);
        row.added_at = sqlite3_column_int64(statement, 4);
    }
    sqlite3_finalize(statement);
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW)
        row.journal_mode = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return row;
}

TEST(ContentDigest, KnownValuesWholeAndInPieces) {
    EXPECT_EQ(digest_hex(digest_of("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_hex(digest_of("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A million "a" in uneven pieces, as a copy loop hands them over.
    Sha256 sha;
    const std::string piece(7919, 'a');
    size_t left = 1'000'000;
    while (left > 0) {
        const size_t n = std::min(left, piece.size());
        sha.update(piece.data(), n);
        left -= n;
    }
    EXPECT_EQ(digest_hex(sha.finish()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // finish() starts over.
    EXPECT_EQ(digest_hex(sha.finish()), digest_hex(digest_of("")));
}

TEST(DigestPipeline, DigestsEveryEndedFileInPiecesAndForgetsOneThatWasNotEnded) {
    // Larger than the limit of bytes waiting, so the copy side waits for the digesting thread.
    std::string big(DigestPipeline::bytes_waiting_limit + 3 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 % 251);
    const std::string contents[] = {"", "abc", big, std::string(5000, 'x')};
    DigestPipeline pipeline;
    std::vector<DigestPipeline::Ticket> tickets;
    for (const std::string& content : contents) {
        // A file that fails half-way leaves chunks that belong to no digest.
        pipeline.begin();
        pipeline.add(std::string_view("never ended"));
        tickets.push_back(pipeline.begin());
        for (std::size_t at = 0; at < content.size(); at += 1 << 20)
            pipeline.add(std::string_view(content).substr(at, 1 << 20));
        pipeline.end();
    }
    for (std::size_t i = 0; i < tickets.size(); ++i)
        EXPECT_EQ(digest_hex(pipeline.take(tickets[i])), digest_hex(digest_of(contents[i]))) << i;

    // With the thread idle and too few bytes waiting to wake it, one chunk above the limit.
    pipeline.begin();
    pipeline.add(std::string_view("never ended"));
    const std::string huge(DigestPipeline::bytes_waiting_limit + 1, 'h');
    const auto ticket = pipeline.begin();
    pipeline.add(huge);
    pipeline.end();
    EXPECT_EQ(digest_hex(pipeline.take(ticket)), digest_hex(digest_of(huge)));
}

TEST(ContentDigest, OfAFileFromItsOffset) {
    TempFolder temp;
    write_text(temp / "f", "skip:abc");
    int fd = ::open((temp / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
    auto digest = digest_of_fd(fd);
    ::close(fd);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, digest_of("abc"));
}

TEST(ImportHistory, RecordsSurviveReopeningAndAreFoundBySizeAndDigest) {
    TempFolder temp;
    const fs::path file = temp / "history/one.sqlite";
    {
        auto history = ImportHistory::open(file);
        ASSERT_TRUE(history) << history.error();
        EXPECT_FALSE(history->set_aside());
        EXPECT_EQ(history->knows_size(3), false);
        const ImportRecord batch[] = {record_of("abc", "/card/DCIM/a.jpg", "a.jpg"),
                                      record_of("defg", "/card/DCIM/b.jpg", "b.jpg")};
        ASSERT_TRUE(history->record(batch));
        // What this opening recorded is found by its content; sizes count only what came before
        // its first size lookup.
        EXPECT_EQ(history->knows(3, digest_of("abc")), true);
        EXPECT_EQ(history->knows_size(3), false);
        EXPECT_EQ(history->had_records(), false);
    }
    auto history = ImportHistory::open(file);
    ASSERT_TRUE(history) << history.error();
    EXPECT_EQ(history->had_records(), true);
    EXPECT_EQ(history->knows_size(3), true);
    EXPECT_EQ(history->knows_size(4), true);
    EXPECT_EQ(history->knows_size(5), false);
    EXPECT_EQ(history->knows(3, digest_of("abc")), true);
    EXPECT_EQ(history->knows(3, digest_of("abd")), false); // same size, other content
    EXPECT_EQ(history->knows(4, digest_of("abc")), false); // a size that does not match
    EXPECT_EQ(history->knows(4, digest_of("defg")), true);
}

TEST(ImportHistory, RemembersEachSourcesFilesApartAndSurvivesReopening) {
    TempFolder temp;
    const fs::path file = temp / "history/one.sqlite";
    const std::string odd_path = std::string("DCIM/caf\xe9/IMG\0\xff.JPG", 21);
    const auto entry = [](std::string path, std::uint64_t size, std::int64_t time,
                          std::string_view content) {
        return RememberedFile{.path = std::move(path),
                              .size = size,
                              .modified_ns = time,
                              .digest = digest_of(content)};
    };
    {
        auto history = ImportHistory::open(file);
        ASSERT_TRUE(history) << history.error();
        EXPECT_EQ(history->remembered("card:A"), std::vector<RememberedFile>{});
        const RememberedFile first[] = {entry("DCIM/1.JPG", 3, 1'700'000'000'123'456'789, "abc"),
                                        entry(odd_path, 4, -5, "defg")};
        ASSERT_TRUE(history->remember("card:A", first));
        // The same path again replaces its entry; another source keeps its own.
        const RememberedFile again[] = {entry("DCIM/1.JPG", 5, 7, "abcde")};
        ASSERT_TRUE(history->remember("card:A", again));
        ASSERT_TRUE(history->remember("folder:/home/u/Inbox", again));
        // The sources' memories are no imports: content lookups do not see them.
        EXPECT_EQ(history->knows(5, digest_of("abcde")), false);
    }
    auto history = ImportHistory::open(file);
    ASSERT_TRUE(history) << history.error();
    auto card = history->remembered("card:A");
    ASSERT_TRUE(card);
    std::ranges::sort(*card, {}, &RememberedFile::path);
    ASSERT_EQ(card->size(), 2u);
    EXPECT_EQ((*card)[0].path, "DCIM/1.JPG");
    EXPECT_EQ((*card)[0].size, 5u);
    EXPECT_EQ((*card)[0].modified_ns, 7);
    EXPECT_EQ((*card)[0].digest, digest_of("abcde"));
    EXPECT_EQ((*card)[1].path, odd_path);
    EXPECT_EQ((*card)[1].modified_ns, -5);
    EXPECT_EQ(history->remembered("folder:/home/u/Inbox")->size(), 1u);
    EXPECT_EQ(history->remembered("card:B")->size(), 0u);
}

TEST(ImportHistory, KeepsByteStringPathsAndNamesUnchangedInPrivateWalFiles) {
    TempFolder temp;
    ::umask(022);
    const fs::path file = temp / "history/one.sqlite";
    auto history = ImportHistory::open(file);
    ASSERT_TRUE(history) << history.error();
    const std::string path = "/media/card/caf\xe9/IMG'; DROP TABLE imports; --\xff.JPG";
    // Committed before record answers: another reader sees it while the history is open.
    ASSERT_TRUE(history->record(record_of("abc", path, "IMG\xff-2.JPG")));

    EXPECT_EQ(mode_of(temp / "history"), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(temp / "history/one.sqlite-wal"), 0600u);
    const StoredRow row = read_only_row(file);
    EXPECT_EQ(row.original_path, path);
    EXPECT_EQ(row.original_name, "IMG'; DROP TABLE imports; --\xff.JPG");
    EXPECT_EQ(row.sink_name, "IMG\xff-2.JPG");
    EXPECT_EQ(row.size, 3);
    EXPECT_EQ(row.added_at, 1'700'000'000);
    EXPECT_EQ(row.journal_mode, "wal");
}

TEST(ImportHistory, PerInstallationFileInTheUsersDataFolder) {
    TempFolder temp;
    ScopedEnv env;
    env.set("XDG_DATA_HOME", (temp / "data").string());
    const auto first = import_history_file("/home/ana/tessary");
    const auto second = import_history_file("/home/ana/tessary-2");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->parent_path(), temp / "data/tessary-desktop/import-history");
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->extension(), ".sqlite");

    auto history = open_import_history("/home/ana/tessary");
    ASSERT_TRUE(history) << history.error();
    ASSERT_TRUE(history->record(record_of("abc", "/a", "a")));
    EXPECT_TRUE(fs::exists(*first));
    EXPECT_EQ(mode_of(temp / "data/tessary-desktop"), 0700u);
    auto other = open_import_history("/home/ana/tessary-2");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(other->knows_size(3), false);
}

// Ways a history file can be unreadable when it is opened, and a piece of the damaged file that
// must still be there once it is moved aside.
struct DamagedCase {
    const char* name;
    void (*damage)(const fs::path& file);
    std::string_view kept;
};

const DamagedCase damaged_cases[] = {
    {"not a database", [](const fs::path& file) { write_text(file, "these are not records"); },
     "these are not records"},
    {"header overwritten",
     [](const fs::path& file) {
         {
             auto history = ImportHistory::open(file);
             ASSERT_TRUE(history);
             ASSERT_TRUE(history->record(record_of("abc", "/a", "a")));
         }
         int fd = ::open(file.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "garbage garbage garbage", 23, 0), 23);
         ::close(fd);
     },
     "garbage garbage garbage"},
    {"a database with other tables",
     [](const fs::path& file) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(db,
                                "CREATE TABLE imports (x TEXT); INSERT INTO imports VALUES ('y')",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
     },
     "CREATE TABLE imports (x TEXT)"},
};

TEST(ImportHistory, UnreadableFileIsMovedAsideAndANewHistoryStarts) {
    for (const DamagedCase& damaged : damaged_cases) {
        SCOPED_TRACE(damaged.name);
        TempFolder temp;
        const fs::path file = temp / "history/one.sqlite";
        fs::create_directories(file.parent_path());
        damaged.damage(file);

        auto history = ImportHistory::open(file);
        ASSERT_TRUE(history) << history.error();
        EXPECT_TRUE(history->set_aside());
        EXPECT_EQ(history->knows_size(3), false);
        ASSERT_TRUE(history->record(record_of("abc", "/a", "a")));
        EXPECT_EQ(history->knows(3, digest_of("abc")), true);

        const auto aside = files_starting(temp / "history", "one.sqlite.damaged-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_NE(read_text(aside.front()).find(damaged.kept), std::string::npos);
        auto reopened = ImportHistory::open(file);
        ASSERT_TRUE(reopened);
        EXPECT_FALSE(reopened->set_aside());
    }
}

TEST(ImportHistory, DamageFoundWhileLookingUpFailsOnceThenRecordsAgain) {
    TempFolder temp;
    const fs::path file = temp / "history/one.sqlite";
    {
        auto history = ImportHistory::open(file);
        ASSERT_TRUE(history);
        std::vector<ImportRecord> records;
        for (int i = 0; i < 2000; ++i) {
            const std::string content = "content " + std::to_string(i);
            records.push_back(record_of(content, "/card/" + std::to_string(i), "x"));
        }
        ASSERT_TRUE(history->record(records));
    }
    // Every page but the first, which lists the tables, is overwritten: opening still works,
    // the first lookup reads damaged pages.
    const auto size = fs::file_size(file);
    ASSERT_GT(size, 3 * 4096u);
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string garbage(size - 4096, '\x5a');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 4096),
              static_cast<ssize_t>(garbage.size()));
    ::close(fd);

    auto history = ImportHistory::open(file);
    ASSERT_TRUE(history) << history.error();
    auto known = history->knows(9, digest_of("content 1"));
    ASSERT_FALSE(known);
    EXPECT_EQ(known.error(), import_history_unreadable_text);
    EXPECT_EQ(files_starting(temp / "history", "one.sqlite.damaged-").size(), 1u);
    // The history started over in place of the damaged one.
    EXPECT_EQ(history->knows(9, digest_of("content 1")), false);
    ASSERT_TRUE(history->record(record_of("abc", "/a", "a")));
    EXPECT_EQ(ImportHistory::open(file)->knows(3, digest_of("abc")), true);
}

// Links the user may have above the history (a home or data folder on another disk): the history
// works through them. A link in place of the history file itself is never followed.
TEST(ImportHistory, FoldersAboveTheFileMayBeLinksTheFileItselfMayNot) {
    struct LinkCase {
        const char* name;
        const char* link; // made a link to "real/{link}" before the history is opened
        bool file_is_link;
    };
    const LinkCase link_cases[] = {
        {"a folder far above", "home", false},
        {"the history's own folder", "home/data/history", false},
        {"the file", "home/data/history/one.sqlite", true},
    };
    for (const LinkCase& link_case : link_cases) {
        SCOPED_TRACE(link_case.name);
        TempFolder temp;
        const fs::path file = temp / "home/data/history/one.sqlite";
        const fs::path target = temp / "real" / link_case.link;
        fs::create_directories(link_case.file_is_link ? target.parent_path() : target);
        if (link_case.file_is_link)
            write_text(target, "someone else's file");
        fs::create_directories((temp / link_case.link).parent_path());
        fs::create_symlink(target, temp / link_case.link);

        auto history = ImportHistory::open(file);
        if (link_case.file_is_link) {
            ASSERT_FALSE(history);
            EXPECT_EQ(history.error(), import_history_unreadable_text);
            EXPECT_EQ(read_text(target), "someone else's file");
            continue;
        }
        ASSERT_TRUE(history) << history.error();
        ASSERT_TRUE(history->record(record_of("abc", "/a", "a")));
        EXPECT_EQ(ImportHistory::open(file)->knows(3, digest_of("abc")), true);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    }
}

// Another program holding the write lock: recording fails after a short wait, and the history is
// closed from then on, so nothing else waits on it, even once the lock is free again.
TEST(ImportHistory, AFailureOtherThanDamageClosesTheHistory) {
    TempFolder temp;
    const fs::path file = temp / "history/one.sqlite";
    ASSERT_TRUE(ImportHistory::open(file)->record(record_of("abc", "/a", "a")));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    auto history = ImportHistory::open(file);
    ASSERT_TRUE(history) << history.error();
    // Lookups read past the writer.
    EXPECT_EQ(history->knows(3, digest_of("abc")), true);
    auto recorded = history->record(record_of("defg", "/b", "b"));
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), import_history_unreadable_text);

    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    EXPECT_FALSE(history->knows(3, digest_of("abc")));
    EXPECT_FALSE(history->record(record_of("hijkl", "/c", "c")));
    // Nothing of the failed batch was kept, and the file is as good as before.
    auto reopened = ImportHistory::open(file);
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(reopened->set_aside());
    EXPECT_EQ(reopened->knows(4, digest_of("defg")), false);
    EXPECT_EQ(reopened->knows(3, digest_of("abc")), true);
}

TEST(ImportHistory, AHistoryThatCannotBeCreatedFailsWithTheMonitorsText) {
    TempFolder temp;
    write_text(temp / "history", "a file where the folder should be");
    auto history = ImportHistory::open(temp / "history/one.sqlite");
    ASSERT_FALSE(history);
    EXPECT_EQ(history.error(), import_history_unreadable_text);
}

} // namespace
} // namespace tessary
