// The check that keeps staging from adding the same content twice. A dropped file is skipped when
// a file with the same size and SHA-256 digest was added earlier in the same drop, is known to
// the installation's import history, or is waiting in the Sink. Sizes are compared first: a file
// is read ahead of its copy only when the history or the Sink knows a file of its size, and
// otherwise its digest is taken from the chunks of its one read as it is copied. Every file that
// gets its name in the Sink is then recorded in the history.
#pragma once

#include "common/json.hpp"
#include "sink/content_digest.hpp"
#include "sink/import_history.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessary {

// What a staging does about content that was already added.
enum class KnownContent {
    skip,       // leaves it out (every staging the page asks for first)
    add_anyway, // adds it all the same ("Add them anyway"), and records it
    ignore,     // neither digests nor history: staging as it is without them, for comparisons
};

// Why a dropped file was not added, as the staging answer names it.
enum class SkipReason {
    same_in_drop,    // a file with the same content came earlier in the same drop
    added_before,    // the import history has the content
    waiting_in_sink, // a file with the same content is waiting in the Sink
};
std::string_view skip_reason_name(SkipReason reason);

class ContentCheck {
  public:
    // `history` is the installation's history, or the failure to open it. A staging whose
    // history cannot be read, from the start or once SQLite finds it damaged, skips nothing from
    // then on, and history_warning() says so once. `sink` is the open
    // Sink folder, whose waiting files are listed now. With `skip_known` false ("Add them
    // anyway") nothing is skipped, and what is added is still recorded.
    ContentCheck(Result<ImportHistory> history, int sink, bool skip_known);

    // Before the file `name` of the open folder `folder` (a path when `folder` is AT_FDCWD;
    // opened as open_entry does), whose own metadata is `checked`, is copied: the reason to skip
    // it when a file of its size is known to the history or waits in the Sink, and its content,
    // read now, matches one. That read is its own, so a duplicate is never written; `on_read` is
    // told the size of each piece read and stops the read by answering false (the file is then not
    // skipped). A file of the same size earlier in the drop is found from the copy's own read
    // instead (after_copy), as two files of one size in one drop are rarely the same.
    std::optional<SkipReason> before_copy(int folder, const char* name, const struct stat& checked,
                                          const std::function<bool(std::size_t)>& on_read);

    // The copy of a file: begin_copy before its first chunk, each chunk as it is read, and
    // copy_complete once the copy is whole. Its digest is taken meanwhile on a thread of its own.
    DigestPipeline::Ticket begin_copy() { return digests_.begin(); }
    void copied_chunk(std::span<const char> chunk) { digests_.add(chunk); }
    void copy_complete() { digests_.end(); }
    // The copies made so far will be asked about soon: their digests are started on now.
    void copies_made() { digests_.wake(); }
    // Once a complete copy's digest is known (this waits for it): the reason to discard the copy
    // (its content turned out to be known). Asked in drop order: a copy that is kept counts as
    // part of the drop from then on, so the same content later in the drop is left out.
    std::optional<SkipReason> after_copy(std::uint64_t size, DigestPipeline::Ticket copy);
    // The digest of the file that after_copy, or before_copy when it read one, last looked at.
    const ContentDigest& copied_digest() const { return current_; }

    // A kept copy now stands in the Sink as `sink_name`: it is recorded in the history with the
    // others of its batch at record_added().
    void added(const std::string& path, std::uint64_t size, const ContentDigest& digest,
               const std::string& sink_name);
    // Records the files added so far in one short write, between copies: no write lock is held
    // while files are copied. A history that failed is closed (ImportHistory), so the rest of the
    // staging records nothing and waits on nothing; history_warning() says so.
    void record_added();
    // The same once a second has passed since the last write. Each write rewrites the index pages
    // its records land in, so writing every batch of small files would cost a staging more
    // than the copies; a crash loses at most the records of the files named since.
    void record_added_when_due();
    // A kept copy did not get its name after all: it no longer counts as part of the drop.
    void not_added(std::uint64_t size, const ContentDigest& digest);

    // "The import history could not be read; files may be added twice." once the history failed.
    std::optional<std::string> history_warning() const;

  private:
    struct SinkFile {
        std::string name;
        std::optional<ContentDigest> digest; // read when first needed
    };

    bool size_known(std::uint64_t size);
    // Whether the history had a file of `size` before this staging (asked once per size).
    bool history_has_size(std::uint64_t size);
    std::optional<SkipReason> known(std::uint64_t size, const ContentDigest& digest);
    bool waiting_in_sink(std::uint64_t size, const ContentDigest& digest);

    std::optional<ImportHistory> history_;
    bool history_failed_ = false;
    std::vector<ImportRecord> added_; // named in the Sink, not yet recorded
    std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
    int sink_;
    bool skip_known_;
    std::multimap<std::uint64_t, SinkFile> sink_files_;
    std::unordered_map<std::uint64_t, bool> history_sizes_;
    // The size and digest of each copy kept so far; one file may be in it twice when nothing is
    // skipped ("Add them anyway").
    struct DropEntryHash {
        std::size_t operator()(const std::pair<std::uint64_t, ContentDigest>& entry) const;
    };
    std::unordered_multiset<std::pair<std::uint64_t, ContentDigest>, DropEntryHash> in_drop_;
    ContentDigest current_{};
    DigestPipeline digests_;
};

} // namespace tessary
