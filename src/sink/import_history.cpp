#include "sink/import_history.hpp"
#include "common/i18n.hpp"

#include "common/private_folder.hpp"
#include "common/unique_fd.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <expected>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace tessary {

namespace {

struct DatabaseClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, DatabaseClose>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS imports (
    digest BLOB NOT NULL,
    size INTEGER NOT NULL,
    original_path BLOB NOT NULL,
    original_name BLOB NOT NULL,
    sink_name BLOB NOT NULL,
    added_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS imports_by_content ON imports (size, digest);
CREATE TABLE IF NOT EXISTS source_files (
    source BLOB NOT NULL,
    path BLOB NOT NULL,
    size INTEGER NOT NULL,
    modified_ns INTEGER NOT NULL,
    digest BLOB NOT NULL,
    PRIMARY KEY (source, path)
) WITHOUT ROWID;
)";

// How long a writer in another process (a second runner, say) may hold us up. Writers hold the
// lock for a batch's inserts only, a few milliseconds; a holder that takes longer is some other
// program, and waiting for it would cost a staging more than the history saves.
constexpr int busy_timeout_ms = 250;

// SQLite's words for "this file is not a readable history": damaged pages or header, or not a
// database at all.
bool means_damaged(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// The history's tables and statements failed to take: a database whose tables are not the
// history's (a statement that does not fit them fails with a plain error) counts as damaged.
int schema_failure(int code) {
    return (code & 0xff) == SQLITE_ERROR ? SQLITE_NOTADB : code;
}

std::string with_suffix(const fs::path& file, std::string_view suffix) {
    return file.native() + std::string(suffix);
}

int prepare(sqlite3* db, const char* sql, Statement& statement) {
    sqlite3_stmt* raw = nullptr;
    int code = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    statement.reset(raw);
    return code;
}

// Turns on the write-ahead log; answers SQLite's code, SQLITE_OK only when the log is on.
int use_write_ahead_log(sqlite3* db) {
    Statement statement;
    if (int code = prepare(db, "PRAGMA journal_mode=WAL", statement); code != SQLITE_OK)
        return code;
    if (int code = sqlite3_step(statement.get()); code != SQLITE_ROW)
        return code;
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    return mode && std::string_view(mode) == "wal" ? SQLITE_OK : SQLITE_CANTOPEN;
}

// The rowid of the newest record (0 when there is none), or SQLite's code of a failure.
int last_row(sqlite3* db, sqlite3_int64& row) {
    Statement statement;
    if (int code = prepare(db, "SELECT coalesce(max(rowid), 0) FROM imports", statement);
        code != SQLITE_OK)
        return code;
    if (int code = sqlite3_step(statement.get()); code != SQLITE_ROW)
        return code;
    row = sqlite3_column_int64(statement.get(), 0);
    return SQLITE_OK;
}

// Binds the size and digest of a lookup; the statements number them 1 and 2.
void bind_content(sqlite3_stmt* statement, std::uint64_t size, const ContentDigest* digest) {
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(size));
    if (digest)
        sqlite3_bind_blob(statement, 2, digest->data(), static_cast<int>(digest->size()),
                          SQLITE_STATIC);
}

// Steps a statement once and makes it ready for its next bindings; answers the step's code.
int step_once(sqlite3_stmt* statement) {
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return code;
}

} // namespace

struct ImportHistory::Connection {
    Database db;
    Statement size_known;
    Statement content_known;
    // The newest record at the first lookup: knows_size looks no further.
    std::optional<sqlite3_int64> last_row_looked_up{};
    Statement insert;
    Statement source_files;
    Statement remember_file;
};

namespace {

// Opens the database at `file` and readies the history's statements. Answers the connection or
// SQLite's code of the first failure.
std::expected<std::unique_ptr<ImportHistory::Connection>, int> connect(const fs::path& file) {
    // Made here first so that the database, and the log files that SQLite gives the database's
    // permissions, are the user's alone whatever the umask.
    UniqueFd made(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made)
        return std::unexpected(SQLITE_CANTOPEN);
    made.reset();

    auto connection = std::make_unique<ImportHistory::Connection>();
    sqlite3* raw = nullptr;
    int code =
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    connection->db.reset(raw);
    if (code != SQLITE_OK)
        return std::unexpected(code);
    sqlite3* db = raw;
    sqlite3_busy_timeout(db, busy_timeout_ms);
    if (code = use_write_ahead_log(db); code != SQLITE_OK)
        return std::unexpected(code);
    // With the log, NORMAL loses at most the last records on a power cut, never the database.
    // Reads go through a memory map and a cache big enough for the index of a few hundred
    // thousand records, so a lookup costs no system call.
    if (code = sqlite3_exec(db,
                            "PRAGMA synchronous=NORMAL; PRAGMA mmap_size=268435456; "
                            "PRAGMA cache_size=-32768",
                            nullptr, nullptr, nullptr);
        code != SQLITE_OK)
        return std::unexpected(code);
    if (code = sqlite3_exec(db, schema, nullptr, nullptr, nullptr); code != SQLITE_OK)
        return std::unexpected(schema_failure(code));
    if (code = prepare(db, "SELECT 1 FROM imports WHERE size = ?1 AND rowid <= ?2 LIMIT 1",
                       connection->size_known);
        code != SQLITE_OK)
        return std::unexpected(schema_failure(code));
    if (code = prepare(db, "SELECT 1 FROM imports WHERE size = ?1 AND digest = ?2 LIMIT 1",
                       connection->content_known);
        code != SQLITE_OK)
        return std::unexpected(schema_failure(code));
    if (code = prepare(db,
                       "INSERT INTO imports (size, digest, original_path, original_name, "
                       "sink_name, added_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       connection->insert);
        code != SQLITE_OK)
        return std::unexpected(schema_failure(code));
    if (code = prepare(db,
                       "SELECT path, size, modified_ns, digest FROM source_files WHERE source = ?1",
                       connection->source_files);
        code != SQLITE_OK)
        return std::unexpected(schema_failure(code));
    if (code = prepare(db,
                       "INSERT OR REPLACE INTO source_files (source, path, size, modified_ns, "
                       "digest) VALUES (?1, ?2, ?3, ?4, ?5)",
                       connection->remember_file);
        code != SQLITE_OK)
        return std::unexpected(schema_failure(code));
    return connection;
}

// Moves the damaged `file` and its write-ahead log aside under one name and drops the shared
// memory index, which SQLite rebuilds. Answers whether the file is gone from its place.
bool move_aside(const fs::path& file) {
    const std::string aside = with_suffix(file, ".damaged-" + std::to_string(std::time(nullptr)));
    if (::rename(file.c_str(), aside.c_str()) != 0)
        return false;
    ::rename(with_suffix(file, "-wal").c_str(), (aside + "-wal").c_str());
    ::unlink(with_suffix(file, "-shm").c_str());
    return true;
}

// Connects; a damaged file is moved aside once and a new history started in its place.
std::expected<std::unique_ptr<ImportHistory::Connection>, int>
connect_or_start_over(const fs::path& file, bool& set_aside) {
    auto connection = connect(file);
    if (connection || !means_damaged(connection.error()))
        return connection;
    connection = {};
    if (!move_aside(file))
        return std::unexpected(SQLITE_CANTOPEN);
    set_aside = true;
    return connect(file);
}

} // namespace

std::optional<fs::path> import_history_file(const fs::path& installation) {
    auto data = application_data_folder();
    if (!data)
        return std::nullopt;
    Sha256 sha;
    sha.update(installation.native());
    // Half the digest is plenty to tell installations apart and keeps the name short.
    return *data / "import-history" / (digest_hex(sha.finish()).substr(0, 32) + ".sqlite");
}

Result<ImportHistory> open_import_history(const fs::path& installation) {
    auto file = import_history_file(installation);
    if (!file)
        return fail(std::string(_(import_history_unreadable_text.data())));
    // The data folder itself is made private when this creates it; one made by someone else is
    // left as it is, its import-history folder is private in any case.
    const fs::path data = file->parent_path().parent_path();
    std::error_code ignored;
    fs::create_directories(data.parent_path(), ignored);
    if (::mkdir(data.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(std::string(_(import_history_unreadable_text.data())));
    return ImportHistory::open(*file);
}

ImportHistory::ImportHistory(std::unique_ptr<Connection> connection, fs::path file, bool set_aside)
    : connection_(std::move(connection)), file_(std::move(file)), set_aside_(set_aside) {}
ImportHistory::ImportHistory(ImportHistory&&) noexcept = default;
ImportHistory& ImportHistory::operator=(ImportHistory&&) noexcept = default;
ImportHistory::~ImportHistory() = default;

Result<ImportHistory> ImportHistory::open(const fs::path& file) {
    if (auto made = make_folder_private(file.parent_path().string()); !made)
        return fail(std::string(_(import_history_unreadable_text.data())));
    // SQLite's no-follow opening refuses a link anywhere in the path, and a home or data folder
    // that is a link is common. The folders are resolved here; the file's own name is still
    // opened without following a link, first by connect() and then by SQLite.
    const auto folder = canonical_path(file.parent_path());
    if (!folder)
        return fail(std::string(_(import_history_unreadable_text.data())));
    const fs::path resolved = *folder / file.filename();
    bool set_aside = false;
    auto connection = connect_or_start_over(resolved, set_aside);
    if (!connection)
        return fail(std::string(_(import_history_unreadable_text.data())));
    return ImportHistory(std::move(*connection), resolved, set_aside);
}

std::unexpected<std::string> ImportHistory::failed(int code) {
    const bool damaged = connection_ && means_damaged(code);
    // Closed on any failure, so nothing waits on SQLite again; a damaged file is replaced by a
    // new history.
    connection_.reset();
    if (damaged) {
        if (move_aside(file_)) {
            bool ignored = false;
            auto fresh = connect_or_start_over(file_, ignored);
            if (fresh)
                connection_ = std::move(*fresh);
        }
    }
    return fail(std::string(_(import_history_unreadable_text.data())));
}

Result<bool> ImportHistory::had_records() {
    if (!connection_)
        return failed(SQLITE_CANTOPEN);
    if (!connection_->last_row_looked_up) {
        sqlite3_int64 row = 0;
        if (int code = last_row(connection_->db.get(), row); code != SQLITE_OK)
            return failed(code);
        connection_->last_row_looked_up = row;
    }
    return *connection_->last_row_looked_up > 0;
}

Result<bool> ImportHistory::knows_size(std::uint64_t size) {
    auto had = had_records();
    if (!had || !*had)
        return had;
    sqlite3_stmt* statement = connection_->size_known.get();
    bind_content(statement, size, nullptr);
    sqlite3_bind_int64(statement, 2, *connection_->last_row_looked_up);
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (code != SQLITE_ROW && code != SQLITE_DONE)
        return failed(code);
    return code == SQLITE_ROW;
}

Result<bool> ImportHistory::knows(std::uint64_t size, const ContentDigest& digest) {
    if (!connection_)
        return failed(SQLITE_CANTOPEN);
    sqlite3_stmt* statement = connection_->content_known.get();
    bind_content(statement, size, &digest);
    const int code = step_once(statement);
    if (code != SQLITE_ROW && code != SQLITE_DONE)
        return failed(code);
    return code == SQLITE_ROW;
}

Result<void> ImportHistory::record(std::span<const ImportRecord> records) {
    if (!connection_)
        return failed(SQLITE_CANTOPEN);
    if (records.empty())
        return {};
    return in_write_transaction([&] {
        sqlite3_stmt* statement = connection_->insert.get();
        for (const ImportRecord& record : records) {
            const std::string name = fs::path(record.original_path).filename().native();
            bind_content(statement, record.size, &record.digest);
            sqlite3_bind_blob(statement, 3, record.original_path.data(),
                              static_cast<int>(record.original_path.size()), SQLITE_STATIC);
            sqlite3_bind_blob(statement, 4, name.data(), static_cast<int>(name.size()),
                              SQLITE_STATIC);
            sqlite3_bind_blob(statement, 5, record.sink_name.data(),
                              static_cast<int>(record.sink_name.size()), SQLITE_STATIC);
            sqlite3_bind_int64(statement, 6, record.added_at);
            if (const int code = step_once(statement); code != SQLITE_DONE)
                return code;
        }
        return SQLITE_DONE;
    });
}

Result<std::vector<RememberedFile>> ImportHistory::remembered(std::string_view source) {
    if (!connection_)
        return failed(SQLITE_CANTOPEN);
    sqlite3_stmt* statement = connection_->source_files.get();
    sqlite3_bind_blob(statement, 1, source.data(), static_cast<int>(source.size()), SQLITE_STATIC);
    std::vector<RememberedFile> files;
    int code = SQLITE_ROW;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        RememberedFile file;
        const auto* path = static_cast<const char*>(sqlite3_column_blob(statement, 0));
        file.path.assign(path ? path : "",
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        file.size = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 1));
        file.modified_ns = sqlite3_column_int64(statement, 2);
        const void* digest = sqlite3_column_blob(statement, 3);
        if (digest && sqlite3_column_bytes(statement, 3) == static_cast<int>(file.digest.size()))
            std::memcpy(file.digest.data(), digest, file.digest.size());
        files.push_back(std::move(file));
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (code != SQLITE_DONE)
        return failed(code);
    return files;
}

Result<void> ImportHistory::remember(std::string_view source,
                                     std::span<const RememberedFile> files) {
    if (!connection_)
        return failed(SQLITE_CANTOPEN);
    if (files.empty())
        return {};
    return in_write_transaction([&] {
        sqlite3_stmt* statement = connection_->remember_file.get();
        for (const RememberedFile& file : files) {
            sqlite3_bind_blob(statement, 1, source.data(), static_cast<int>(source.size()),
                              SQLITE_STATIC);
            sqlite3_bind_blob(statement, 2, file.path.data(), static_cast<int>(file.path.size()),
                              SQLITE_STATIC);
            sqlite3_bind_int64(statement, 3, static_cast<sqlite3_int64>(file.size));
            sqlite3_bind_int64(statement, 4, file.modified_ns);
            sqlite3_bind_blob(statement, 5, file.digest.data(),
                              static_cast<int>(file.digest.size()), SQLITE_STATIC);
            if (const int code = step_once(statement); code != SQLITE_DONE)
                return code;
        }
        return SQLITE_DONE;
    });
}

Result<void> ImportHistory::in_write_transaction(const std::function<int()>& write_rows) {
    sqlite3* db = connection_->db.get();
    // IMMEDIATE takes the write lock now, waiting for another writer if there is one.
    if (int code = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        code != SQLITE_OK)
        return failed(code);
    // A failure closes the connection (failed()), which rolls the batch back.
    if (const int code = write_rows(); code != SQLITE_DONE)
        return failed(code);
    if (int code = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); code != SQLITE_OK)
        return failed(code);
    return {};
}

} // namespace tessary
