// The import history: for each file that staging added to an installation's Sink, its content
// digest and size, where it came from, the name it got in the Sink and when. Staging looks files
// up here to skip content that was added before, also after the worker has taken it out of the
// Sink. One SQLite database per installation, in the user's private data folder, in WAL mode so
// lookups never wait for a writer; each write is one short transaction, one writer at a time.
#pragma once

#include "common/fs.hpp"
#include "common/i18n.hpp"
#include "common/result.hpp"
#include "sink/content_digest.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct sqlite3 sqlite3;
typedef struct sqlite3_stmt sqlite3_stmt;

namespace tessary {

inline constexpr std::string_view import_history_unreadable_text =
    N_("The import history could not be read; files may be added twice.");

// One added file. Paths and names are byte strings, stored unchanged.
struct ImportRecord {
    ContentDigest digest{};
    std::uint64_t size = 0;
    std::string original_path;
    std::string sink_name;
    std::int64_t added_at = 0; // seconds since the epoch
};

// One file of a source that imports come from again and again (a camera card, a watched folder)
// whose content is in the archive's history: where it is inside the source (a byte string), and
// its size and modification time when it was imported. A file found again with the same path,
// size and time is not new, so a source is listed without reading any file's content.
struct RememberedFile {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0; // nanoseconds since the epoch
    ContentDigest digest{};

    bool operator==(const RememberedFile&) const = default;
};

// Opens the history of the installation at `installation` (its canonical path), creating the
// application's data folder (private to the user) when it is missing.
class ImportHistory;
Result<ImportHistory> open_import_history(const fs::path& installation);

// The history file of the installation at `installation` (its canonical path): a file named
// after the path's digest in "import-history" in the application's data folder. Nothing is
// created here.
std::optional<fs::path> import_history_file(const fs::path& installation);

class ImportHistory {
  public:
    // Opens the history at `file`, creating it (and its folder, private to the user) when missing.
    // The folders above the file may be links (a home or data folder on another disk); the file
    // itself never is: a link in its place is refused.
    // A file that SQLite cannot read as a history (damaged, or not a database at all) is moved
    // aside under "{file}.damaged-{seconds since the epoch}" with its write-ahead log, kept for
    // whoever wants to look at it, and a new, empty history takes its place; set_aside() then
    // says so. A history that cannot be opened at all (no permission, a full disk) fails with
    // import_history_unreadable_text.
    static Result<ImportHistory> open(const fs::path& file);

    ImportHistory(ImportHistory&&) noexcept;
    ImportHistory& operator=(ImportHistory&&) noexcept;
    ~ImportHistory();

    // Whether opening found a damaged file and moved it aside.
    bool set_aside() const { return set_aside_; }

    // Whether any file was recorded before this opening's first lookup (made now when none was).
    // A history that had none knows no size, which spares a first import a lookup per file.
    Result<bool> had_records();
    // Whether any file recorded before this opening's first lookup had exactly `size` bytes;
    // cheap, answered from the index alone. The files a staging records itself are left out: a
    // staging finds its own repeats from the copies it makes, without reading any file twice.
    Result<bool> knows_size(std::uint64_t size);
    // Whether a file with this size and digest was added before.
    Result<bool> knows(std::uint64_t size, const ContentDigest& digest);
    // Records the files of one batch in one transaction, committed before this answers: the
    // history's pages are written once per batch, not once per file, and the write lock is held
    // only while the records are written, never while files are copied. Waits for another writer
    // (a second staging) a quarter of a second at most.
    Result<void> record(std::span<const ImportRecord> records);
    Result<void> record(const ImportRecord& one) { return record(std::span(&one, 1)); }

    // The memory of the source named `source` (a card's id, a watched folder): files recorded
    // for it before with remember(), in no particular order.
    Result<std::vector<RememberedFile>> remembered(std::string_view source);
    // Adds `files` to the memory of `source` in one transaction; a file with a path it already
    // holds replaces the older entry. Waits for another writer as record() does.
    Result<void> remember(std::string_view source, std::span<const RememberedFile> files);

    // Lookups and records fail with import_history_unreadable_text. When SQLite finds the file
    // damaged in the middle of its use, the file is moved aside as on opening and a new history
    // takes its place before the failure is answered, so later records are kept again. Any other
    // failure (another program holding the write lock, a full disk) closes the history: every
    // later lookup and record fails at once instead of waiting on SQLite again.

    // The open database and its prepared statements (defined with the code that uses them).
    struct Connection;

  private:
    explicit ImportHistory(std::unique_ptr<Connection> connection, fs::path file, bool set_aside);
    // The failure of a lookup or record that ended with SQLite's `code`, after moving a damaged
    // file aside and starting over.
    std::unexpected<std::string> failed(int code);
    // Runs `write_rows` in one transaction that holds the write lock from its start and is
    // committed before this answers. `write_rows` answers SQLITE_DONE, or the first other code
    // a step gave, which fails the whole batch.
    Result<void> in_write_transaction(const std::function<int()>& write_rows);

    std::unique_ptr<Connection> connection_;
    fs::path file_;
    bool set_aside_ = false;
};

} // namespace tessary
