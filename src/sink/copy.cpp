#include "sink/copy.hpp"

#include "common/folder_entries.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace tessary {
namespace {

constexpr int last_numbered_name = 9999;

// Large enough that a copy runs at the disk's pace, small enough that a stop or a progress
// report never waits long behind one chunk of a slow source.
constexpr std::size_t chunk_bytes = 1 << 20;

// How much of a large copy is handed to the disk at a time while the copy goes on.
constexpr off_t write_back_bytes = 8 << 20;

// Temporary files of the hidden placement start with this; nothing else in the Sink does.
constexpr std::string_view hidden_prefix = ".tessary-import-";

bool name_taken(int sink, const std::string& name) {
    struct stat info {};
    return ::fstatat(sink, name.c_str(), &info, 0) == 0;
}

// The first candidate number from `first` on whose name is free, or nullopt.
std::optional<int> next_free(int sink, std::string_view file_name, int first) {
    for (int n = first; n <= last_numbered_name; ++n) {
        if (!name_taken(sink, sink_name_candidate(file_name, n)))
            return n;
    }
    return std::nullopt;
}

bool syncfs_is_durable(int folder) {
    struct statfs info {};
    if (::fstatfs(folder, &info) != 0)
        return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

bool unnamed_files_supported(int sink) {
    if (::access("/proc/self/fd", X_OK) != 0)
        return false;
    UniqueFd probe(::openat(sink, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    return probe.get() >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL);
}

// The copy's permission bits: the source's read and write bits (a private file stays private),
// never execute or set-id bits; the kernel takes the umask off at creation.
mode_t copy_mode(const struct stat& source) {
    return source.st_mode & 0666;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The source opened for reading, provided it is still the regular file `checked` describes.
// open_entry refuses an entry swapped for a link, O_NONBLOCK keeps a swapped-in pipe from
// blocking the open. `opened` receives the metadata the copy is measured against.
std::expected<UniqueFd, CopyOutcome> open_source(int folder, const char* name,
                                                 const struct stat& checked, struct stat& opened) {
    UniqueFd in = open_entry(folder, name, O_RDONLY | O_NONBLOCK);
    if (!in && errno == ELOOP) // the path is a link now
        return std::unexpected(CopyOutcome{.status = CopyStatus::changed});
    if (!in || ::fstat(in.get(), &opened) != 0)
        return std::unexpected(CopyOutcome{.status = CopyStatus::failed, .error = errno});
    if (!S_ISREG(opened.st_mode) || opened.st_dev != checked.st_dev ||
        opened.st_ino != checked.st_ino)
        return std::unexpected(CopyOutcome{.status = CopyStatus::changed});
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return in;
}

int write_all(int out, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t put = ::write(out, data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

// Reads the whole source in chunks and writes each to `out`. The source must end exactly at the
// size it had when it was opened: one more byte (it grew) or an early end (it shrank) makes the
// copy `changed`, as does a new modification time once it is read.
CopyOutcome copy_chunks(int in, const struct stat& opened, int out, const CopyHooks& hooks) {
    const off_t size = opened.st_size;
    // One byte more than the file holds, so the read that proves the end fits in the buffer.
    const auto capacity = static_cast<std::size_t>(std::min<off_t>(size + 1, chunk_bytes));
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    off_t copied = 0;
    off_t written_back = 0;
    for (;;) {
        if (hooks.stop && hooks.stop->load(std::memory_order_relaxed))
            return {.status = CopyStatus::stopped};
        const ssize_t n = ::read(in, buffer.get(), capacity);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {.status = CopyStatus::failed, .error = errno};
        if (n == 0)
            break;
        copied += n;
        if (copied > size)
            return {.status = CopyStatus::changed};
        if (hooks.on_chunk)
            hooks.on_chunk({buffer.get(), static_cast<std::size_t>(n)});
        if (int error = write_all(out, buffer.get(), static_cast<std::size_t>(n)))
            return {.status = CopyStatus::failed, .error = error};
        // The disk starts on what is written while the rest is copied, so the flush before the
        // copy is named waits only for the last part. Asking cannot fail the copy.
        if (copied - written_back >= write_back_bytes) {
            ::sync_file_range(out, written_back, copied - written_back, SYNC_FILE_RANGE_WRITE);
            written_back = copied;
        }
    }
    struct stat after {};
    if (::fstat(in, &after) != 0)
        return {.status = CopyStatus::failed, .error = errno};
    if (copied != size || after.st_size != size || !same_time(after.st_mtim, opened.st_mtim))
        return {.status = CopyStatus::changed};
    return {.status = CopyStatus::placed};
}

// Copies the source into `out` and gives the copy the source's times. The copy is not flushed
// yet: name_copy does that, so that a batch of copies can reach the disk together.
CopyOutcome fill_copy(int in, const struct stat& opened, int out, const CopyHooks& hooks) {
    CopyOutcome copied = copy_chunks(in, opened, out, hooks);
    if (copied.status != CopyStatus::placed)
        return copied;
    const timespec times[2] = {opened.st_atim, opened.st_mtim};
    ::futimens(out, times);
    return copied;
}

// Links the complete unnamed copy `out` under the first free name from number `n` on.
CopyOutcome link_unnamed(UniqueFd& out, int sink, std::string_view file_name, int n) {
    // linkat never replaces an existing name, so a name that appeared meanwhile moves us on.
    const std::string proc_path = "/proc/self/fd/" + std::to_string(out.get());
    for (std::optional<int> k = n; k; k = next_free(sink, file_name, *k + 1)) {
        std::string name = sink_name_candidate(file_name, *k);
        if (::linkat(AT_FDCWD, proc_path.c_str(), sink, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (int error = out.close_checked()) {
                ::unlinkat(sink, name.c_str(), 0);
                return {.status = CopyStatus::failed, .error = error};
            }
            return {.status = CopyStatus::placed, .name = std::move(name)};
        }
        if (errno != EEXIST)
            return {.status = CopyStatus::failed, .error = errno};
    }
    return {.status = CopyStatus::out_of_names};
}

// A new hidden file in the Sink for a copy in progress. Its name marks it as temporary, so
// neither the worker nor a crash turns a partial copy into a dropped file, and it is locked
// (flock) for as long as it is written, so the clean-up of leftovers never takes it away.
struct HiddenFile {
    UniqueFd fd;
    std::string name;
};

std::expected<HiddenFile, int> create_hidden_file(int sink, mode_t mode) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", random());
        std::string name = std::string(hidden_prefix) + suffix;
        UniqueFd fd(::openat(sink, name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) {
            if (errno != EEXIST)
                return std::unexpected(errno);
            continue;
        }
        // A clean-up may have removed the file between its creation and the lock: then start
        // over with a new one.
        struct stat info {};
        if (::flock(fd.get(), LOCK_EX) == 0 && ::fstat(fd.get(), &info) == 0 && info.st_nlink > 0)
            return HiddenFile{std::move(fd), std::move(name)};
    }
    return std::unexpected(EEXIST);
}

bool refused_as_unsupported(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// Renames the complete hidden copy `hidden` to `name` on a file system that has neither hard
// links nor a rename that refuses an existing name. The copy keeps its hidden name, which the
// worker ignores, until the one rename that shows it whole: a crash at any moment leaves either
// the hidden file (removed by the next open_sink_folder) or the complete copy, never a file under
// `name` that is empty or partial. A plain rename replaces what it finds, so the name is checked
// first, with the Sink locked (flock on an open description of its own) until the rename is
// done: every copy named this way, in this process or another, waits for the same lock, so two
// copies never take one name. Copies hold it for a moment only; a lock another program keeps
// fails the naming after `sink_lock_wait` rather than holding the staging for good.
constexpr std::chrono::milliseconds sink_lock_wait{2000};

int rename_into_free_name(int sink, const std::string& hidden, const std::string& name) {
    UniqueFd lock(::openat(sink, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock)
        return errno;
    const auto deadline = std::chrono::steady_clock::now() + sink_lock_wait;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline)
            return errno;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Anything under the name (a dangling link too) takes it.
    struct stat info {};
    if (::fstatat(sink, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return ::renameat(sink, hidden.c_str(), sink, name.c_str()) == 0 ? 0 : errno;
}

// Gives the complete hidden copy `hidden` the name `name` without replacing anything there:
// a hard link where the file system has them, else a rename that refuses an existing name, else
// a rename checked under the Sink's lock. Answers 0, EEXIST when the name is taken, or the errno
// of another failure. `how` remembers the first way that the file system supports, so later
// names skip the refused ones.
enum class Naming { link, rename_noreplace, checked_rename };

int give_name(int sink, const std::string& hidden, const std::string& name, Naming& how) {
    if (how == Naming::link) {
        if (::linkat(sink, hidden.c_str(), sink, name.c_str(), 0) == 0) {
            ::unlinkat(sink, hidden.c_str(), 0);
            return 0;
        }
        if (!refused_as_unsupported(errno))
            return errno;
        how = Naming::rename_noreplace;
    }
    if (how == Naming::rename_noreplace) {
        if (::renameat2(sink, hidden.c_str(), sink, name.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (!refused_as_unsupported(errno))
            return errno;
        how = Naming::checked_rename;
    }
    return rename_into_free_name(sink, hidden, name);
}

// Gives the complete hidden copy `hidden` the first free name from number `n` on; the hidden
// file is gone afterwards in every case.
CopyOutcome link_hidden(int sink, const std::string& hidden, std::string_view file_name, int n) {
    Naming how = Naming::link;
    for (std::optional<int> k = n; k; k = next_free(sink, file_name, *k + 1)) {
        std::string name = sink_name_candidate(file_name, *k);
        int error = give_name(sink, hidden, name, how);
        if (error == 0)
            return {.status = CopyStatus::placed, .name = std::move(name)};
        if (error != EEXIST) {
            ::unlinkat(sink, hidden.c_str(), 0);
            return {.status = CopyStatus::failed, .error = error};
        }
    }
    ::unlinkat(sink, hidden.c_str(), 0);
    return {.status = CopyStatus::out_of_names};
}

// Removes the hidden temporary files that an interrupted copy left in the Sink. A file that
// another copy is writing is locked, so it is left alone.
void remove_leftovers(int sink) {
    auto entries = FolderEntries::open(sink);
    if (!entries)
        return;
    std::vector<std::string> leftovers;
    while (const char* name = entries->next()) {
        if (std::string_view(name).starts_with(hidden_prefix))
            leftovers.emplace_back(name);
    }
    for (const std::string& name : leftovers) {
        UniqueFd file(::openat(sink, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (file && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::flock(file.get(), LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(sink, name.c_str(), 0);
    }
}

} // namespace

std::string sink_name_candidate(std::string_view file_name, int n) {
    if (n <= 1)
        return std::string(file_name);
    std::string_view stem = file_name;
    std::optional<std::string_view> extension;
    const auto dot = file_name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && file_name != "..") {
        stem = file_name.substr(0, dot);
        extension = file_name.substr(dot + 1);
    }
    std::string name = is_valid_utf8(stem) ? std::string(stem) : std::string("import");
    name += "-" + std::to_string(n);
    if (extension && is_valid_utf8(*extension))
        name += "." + std::string(*extension);
    return name;
}

std::expected<SinkFolder, int> open_sink_folder(const fs::path& sink, Placement placement) {
    UniqueFd fd(::open(sink.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(errno);
    if (placement == Placement::automatic)
        placement = unnamed_files_supported(fd.get()) ? Placement::unnamed_then_link
                                                      : Placement::hidden_then_link;
    remove_leftovers(fd.get());
    const bool durable = syncfs_is_durable(fd.get());
    return SinkFolder{std::move(fd), placement, durable};
}

PendingCopy::PendingCopy(PendingCopy&& other) noexcept
    : fd(std::move(other.fd)), sink(other.sink), hidden_name(std::exchange(other.hidden_name, {})),
      file_name(std::move(other.file_name)), first_number(other.first_number) {}

PendingCopy::~PendingCopy() {
    if (!hidden_name.empty())
        ::unlinkat(sink, hidden_name.c_str(), 0);
}

std::expected<PendingCopy, CopyOutcome>
prepare_copy(int source_folder, const char* source, const struct stat& checked,
             const SinkFolder& sink, std::string_view file_name, const CopyHooks& hooks) {
    // The name is checked first, so no copy is made when no name is left.
    auto n = next_free(sink.fd.get(), file_name, 1);
    if (!n)
        return std::unexpected(CopyOutcome{.status = CopyStatus::out_of_names});
    struct stat opened {};
    auto in = open_source(source_folder, source, checked, opened);
    if (!in)
        return std::unexpected(in.error());
    PendingCopy copy;
    copy.sink = sink.fd.get();
    copy.file_name = file_name;
    copy.first_number = *n;
    if (sink.placement == Placement::unnamed_then_link) {
        copy.fd =
            UniqueFd(::openat(copy.sink, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, copy_mode(opened)));
        if (!copy.fd)
            return std::unexpected(CopyOutcome{.status = CopyStatus::failed, .error = errno});
    } else {
        auto hidden = create_hidden_file(copy.sink, copy_mode(opened));
        if (!hidden)
            return std::unexpected(
                CopyOutcome{.status = CopyStatus::failed, .error = hidden.error()});
        copy.fd = std::move(hidden->fd);
        copy.hidden_name = std::move(hidden->name);
    }
    CopyOutcome filled = fill_copy(in->get(), opened, copy.fd.get(), hooks);
    if (filled.status != CopyStatus::placed)
        return std::unexpected(filled);
    return copy;
}

bool write_out_copies(const SinkFolder& sink) {
    // Since Linux 5.8 syncfs reports a write that failed on the file system since the Sink was
    // opened; the copies are then flushed one by one, which tells which of them failed.
    return ::syncfs(sink.fd.get()) == 0 && sink.syncfs_is_durable;
}

int flush_copy(const PendingCopy& copy) {
    return ::fdatasync(copy.fd.get()) == 0 ? 0 : errno;
}

CopyOutcome name_copy(PendingCopy&& copy, bool written_out) {
    // Flushing a copy that syncfs wrote out already still costs a flush of the disk's cache, which
    // made a batch of small files many times slower than the copying itself.
    if (int error = written_out ? 0 : flush_copy(copy))
        return {.status = CopyStatus::failed, .error = error};
    if (copy.hidden_name.empty())
        return link_unnamed(copy.fd, copy.sink, copy.file_name, copy.first_number);
    return link_hidden(copy.sink, std::exchange(copy.hidden_name, {}), copy.file_name,
                       copy.first_number);
}

CopyOutcome copy_into_sink(int source_folder, const char* source, const struct stat& checked,
                           const SinkFolder& sink, std::string_view file_name,
                           const CopyHooks& hooks) {
    auto copy = prepare_copy(source_folder, source, checked, sink, file_name, hooks);
    if (!copy)
        return copy.error();
    return name_copy(std::move(*copy));
}

} // namespace tessary
