// Copying one file into the Sink. Nothing in the Sink is ever overwritten: a copy becomes visible
// under its name only once it is complete, unchanged and flushed to disk, by one operation that
// never replaces a taken name (then the next free number is taken), and a copy that fails, is
// stopped or is cut short by a crash leaves nothing under a real name.
#pragma once

#include "common/fs.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tessary {

// The n-th name tried for `file_name` in the Sink: the name itself for n = 1, else
// "{stem}-{n}.{ext}" or "{stem}-{n}", split at the last dot. A stem that is not UTF-8 becomes
// "import"; an extension that is not UTF-8 is dropped.
std::string sink_name_candidate(std::string_view file_name, int n);

// How a copy is placed in the Sink. `unnamed_then_link` writes an unnamed file (O_TMPFILE) and
// links it under its name when complete; `hidden_then_link`, for file systems without unnamed
// files, writes a hidden temporary file in the Sink and links it (or renames it without
// replacing anything, checking the name under a lock of the Sink where the file system has no
// such rename) under its name when complete. The first is used where the file system
// supports it. Either way the copy takes the source's permission bits (at most 0666, under the
// umask) and its times.
enum class Placement { automatic, unnamed_then_link, hidden_then_link };

// The open Sink folder and the placement chosen for it.
struct SinkFolder {
    UniqueFd fd;
    Placement placement = Placement::automatic;
    // Whether syncfs on this file system writes out every file's data, commits the journal and
    // flushes the disk's cache (ext4, XFS, Btrfs, F2FS). Elsewhere each copy is flushed itself.
    bool syncfs_is_durable = false;
};

// Opens the Sink folder (which must exist), settles an automatic placement, and removes the
// temporary files that a copy interrupted by a crash or a kill left there (never one that
// another copy is still writing).
std::expected<SinkFolder, int> open_sink_folder(const fs::path& sink, Placement placement);

// What a caller may watch and decide while one file is copied. Every member is optional.
struct CopyHooks {
    // Each chunk of the source as it is read, in order, before it is written: the whole content
    // passes through here exactly once when the copy succeeds (a digest, a progress count).
    std::function<void(std::span<const char> chunk)> on_chunk;
    // Looked at before every chunk; once set the copy ends as `stopped`, leaving nothing behind.
    const std::atomic<bool>* stop = nullptr;
};

enum class CopyStatus {
    placed,       // the copy stands in the Sink under `name`
    failed,       // a system failure, `error` is its errno
    changed,      // the source is not the file that was checked, or it changed during the copy
    stopped,      // the stop flag was set
    discarded,    // left out by the caller (its content was added before); nothing was placed
    out_of_names, // every numbered name up to 9999 is taken
};

struct CopyOutcome {
    CopyStatus status = CopyStatus::failed;
    std::string name{}; // the name in the Sink, when placed
    int error = 0;
};

// A complete copy that has no name in the Sink yet: an unnamed file, or a hidden one (which is
// removed when the copy is dropped without a name).
struct PendingCopy {
    PendingCopy() = default;
    PendingCopy(PendingCopy&& other) noexcept;
    PendingCopy& operator=(PendingCopy&&) = delete;
    ~PendingCopy();

    UniqueFd fd;
    int sink = -1;
    std::string hidden_name{};
    std::string file_name{};
    int first_number = 1;
};

// The first half of copy_into_sink: the copy made and checked, but not yet flushed to disk nor
// named; or the outcome that ended it. Dropping the pending copy leaves nothing in the Sink.
std::expected<PendingCopy, CopyOutcome>
prepare_copy(int source_folder, const char* source, const struct stat& checked,
             const SinkFolder& sink, std::string_view file_name, const CopyHooks& hooks = {});

// Writes out everything pending on the Sink's file system at once (syncfs) and waits for it.
// Answers true when that made every copy made so far durable: the file system is one whose
// syncfs is (SinkFolder::syncfs_is_durable) and no write failed. Otherwise each copy must still
// be flushed by name_copy.
bool write_out_copies(const SinkFolder& sink);

// Flushes one copy to disk (fdatasync): 0, or the errno of the failure.
int flush_copy(const PendingCopy& copy);

// The second half: flushes the copy to disk (fdatasync) unless `written_out` says that
// write_out_copies did so since the copy was made, and only then gives it its name.
CopyOutcome name_copy(PendingCopy&& copy, bool written_out = false);

// Copies the regular file `source` into `sink` under the first free name for `file_name`.
// `source` is an entry of the open folder `source_folder`, opened without leaving that folder
// (open_entry), or a path when `source_folder` is AT_FDCWD. `checked` is the source's own
// metadata as the caller examined it (fstatat or lstat, not following a link): an entry swapped
// since for another file, a link, a device or a pipe is refused as `changed`, so only the very
// file that was checked is read. The source is read in chunks into a temporary file; a source
// that grows, shrinks or is rewritten while it is read is `changed`. The dropped file is only
// read.
CopyOutcome copy_into_sink(int source_folder, const char* source, const struct stat& checked,
                           const SinkFolder& sink, std::string_view file_name,
                           const CopyHooks& hooks = {});

} // namespace tessary
