#include "sink/stage.hpp"

#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "settings/installations.hpp"
#include "sink/worker.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <optional>
#include <random>
#include <utility>

namespace tessary {
namespace {

constexpr int last_numbered_name = 9999;

// Copies at most `size` bytes from `in` (at its offset) to `out` with the kernel's file copy,
// falling back to sendfile and then to read/write where a file system refuses the faster call.
// The bound keeps a file that grows while it is read from filling the disk. Answers 0 or the
// errno of the failure.
int copy_contents(int in, int out, off_t size) {
    enum class Mode { copy_file_range, sendfile, read_write } mode = Mode::copy_file_range;
    off_t copied = 0;
    std::vector<char> buffer;
    while (copied < size) {
        const auto chunk = static_cast<size_t>(std::min<off_t>(size - copied, 1 << 30));
        ssize_t n = -1;
        switch (mode) {
        case Mode::copy_file_range:
            n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
            // Some pseudo files report a size but copy nothing through the kernel's copy.
            if (n == 0 && copied == 0) {
                mode = Mode::read_write;
                continue;
            }
            break;
        case Mode::sendfile:
            n = ::sendfile(out, in, nullptr, chunk);
            break;
        case Mode::read_write:
            if (buffer.empty())
                buffer.resize(1 << 20);
            n = ::read(in, buffer.data(), std::min(buffer.size(), chunk));
            for (ssize_t done = 0; n > 0 && done < n;) {
                ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
                if (put < 0 && errno != EINTR)
                    return errno;
                done += put > 0 ? put : 0;
            }
            break;
        }
        if (n > 0) {
            copied += n;
            continue;
        }
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                 errno == EOPNOTSUPP || errno == ETXTBSY;
        if (unsupported && mode == Mode::copy_file_range)
            mode = Mode::sendfile;
        else if (unsupported && mode == Mode::sendfile)
            mode = Mode::read_write;
        else
            return errno;
    }
    return 0;
}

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

// What happened to one file: placed under a name, a per-file error (errno), or no free name.
struct CopyOutcome {
    std::optional<std::string> placed{}; // the name in the Sink
    int error = 0;
    bool out_of_names = false;
};

bool unnamed_files_supported(int sink) {
    if (::access("/proc/self/fd", X_OK) != 0)
        return false;
    UniqueFd probe(::openat(sink, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    return probe.get() >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL);
}

void keep_times(int out, const struct stat& source) {
    const timespec times[2] = {source.st_atim, source.st_mtim};
    ::futimens(out, times);
}

// The copy's permission bits: the source's read and write bits (a private file stays private),
// never execute or set-id bits; the kernel takes the umask off at creation.
mode_t copy_mode(const struct stat& source) {
    return source.st_mode & 0666;
}

// Copies the whole source into `out` (at most its size), keeps its times and closes `out`.
// Answers 0 or the errno of the failure.
int fill_copy(int in, const struct stat& source, UniqueFd& out) {
    if (int error = copy_contents(in, out.get(), source.st_size))
        return error;
    keep_times(out.get(), source);
    return out.close_checked();
}

CopyOutcome copy_unnamed_then_link(int in, const struct stat& source, int sink,
                                   std::string_view file_name, int n) {
    UniqueFd out(::openat(sink, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, copy_mode(source)));
    if (out.get() < 0)
        return {.error = errno};
    if (int error = copy_contents(in, out.get(), source.st_size))
        return {.error = error};
    keep_times(out.get(), source);
    // linkat never replaces an existing name, so a name that appeared meanwhile moves us on.
    const std::string proc_path = "/proc/self/fd/" + std::to_string(out.get());
    for (std::optional<int> k = n; k; k = next_free(sink, file_name, *k + 1)) {
        std::string name = sink_name_candidate(file_name, *k);
        if (::linkat(AT_FDCWD, proc_path.c_str(), sink, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (int error = out.close_checked()) {
                ::unlinkat(sink, name.c_str(), 0);
                return {.error = error};
            }
            return {.placed = std::move(name)};
        }
        if (errno != EEXIST)
            return {.error = errno};
    }
    return {.out_of_names = true};
}

// A new file in the Sink for a copy in progress, under a hidden name that marks it as such, so
// neither the worker nor a crash turns a partial copy into a dropped file.
struct HiddenFile {
    UniqueFd fd;
    std::string name;
};

std::expected<HiddenFile, int> create_hidden_file(int sink, mode_t mode) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, ".tessary-import-%08x", random());
        UniqueFd fd(
            ::openat(sink, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd)
            return HiddenFile{std::move(fd), name};
        if (errno != EEXIST)
            return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

bool refused_as_unsupported(int error) {
    return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// Gives the complete hidden copy `hidden` the name `name` without replacing anything there:
// a hard link where the file system has them, else a rename that refuses an existing name,
// else a rename over an empty placeholder that this call reserved with O_EXCL. Answers 0,
// EEXIST when the name is taken, or the errno of another failure. `how` remembers the first way
// that the file system supports, so later names skip the refused ones.
enum class Naming { link, rename_noreplace, placeholder };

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
        how = Naming::placeholder;
    }
    UniqueFd placeholder(
        ::openat(sink, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!placeholder)
        return errno;
    if (::renameat(sink, hidden.c_str(), sink, name.c_str()) != 0) {
        int error = errno;
        ::unlinkat(sink, name.c_str(), 0);
        return error;
    }
    return 0;
}

CopyOutcome copy_hidden_then_link(int in, const struct stat& source, int sink,
                                  std::string_view file_name, int n) {
    auto hidden = create_hidden_file(sink, copy_mode(source));
    if (!hidden)
        return {.error = hidden.error()};
    if (int error = fill_copy(in, source, hidden->fd)) {
        ::unlinkat(sink, hidden->name.c_str(), 0);
        return {.error = error};
    }
    Naming how = Naming::link;
    for (std::optional<int> k = n; k; k = next_free(sink, file_name, *k + 1)) {
        std::string name = sink_name_candidate(file_name, *k);
        int error = give_name(sink, hidden->name, name, how);
        if (error == 0)
            return {.placed = std::move(name)};
        if (error != EEXIST) {
            ::unlinkat(sink, hidden->name.c_str(), 0);
            return {.error = error};
        }
    }
    ::unlinkat(sink, hidden->name.c_str(), 0);
    return {.out_of_names = true};
}

std::string message_path(const std::string& path) {
    return utf8_lossy(path);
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

Result<Json> stage_sink_files(std::string_view instance_path, const std::vector<std::string>& paths,
                              Placement placement) {
    if (paths.empty())
        return fail("Drop at least one file into Tessary Desktop.");
    auto installation = resolve_installation(instance_path);
    if (!installation)
        return fail(installation.error());
    auto sink_path = ensure_sink(*installation);
    if (!sink_path)
        return fail(sink_path.error());
    std::error_code created;
    fs::create_directories(*sink_path, created);
    if (created)
        return fail("Could not prepare the Sink: " + created.message());
    UniqueFd sink(::open(sink_path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sink.get() < 0)
        return fail("Could not prepare the Sink: " + system_error_text(errno));
    if (placement == Placement::automatic)
        placement = unnamed_files_supported(sink.get()) ? Placement::unnamed_then_link
                                                        : Placement::hidden_then_link;

    Json staged = Json::array();
    Json errors = Json::array();
    for (const std::string& path : paths) {
        const std::string shown = message_path(path);
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            errors.push_back("Could not read " + shown + ": " + system_error_text(errno));
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            errors.push_back(shown + " is a symbolic link and was skipped.");
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            errors.push_back(shown + " is not a file.");
            continue;
        }
        if (info.st_size == 0) {
            errors.push_back(shown + " is empty.");
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            errors.push_back(shown + " is not a file.");
            continue;
        }
        const std::string file_name = fs::path(path).filename().native();
        if (file_name.empty() || file_name == "." || file_name == "..")
            return fail("A dropped file has no usable name.");
        auto n = next_free(sink.get(), file_name, 1);
        if (!n)
            return fail("Tessary could not choose a free name in the Sink.");
        // O_NOFOLLOW: a path swapped for a link after the checks above is refused, not followed.
        UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat source {};
        if (in.get() < 0 || ::fstat(in.get(), &source) != 0) {
            errors.push_back("Could not add " + shown + ": " + system_error_text(errno));
            continue;
        }
        // The path may have been swapped since it was checked, for a device or a pipe that never
        // ends: only the very file that was checked is copied.
        if (!S_ISREG(source.st_mode) || source.st_dev != info.st_dev ||
            source.st_ino != info.st_ino) {
            errors.push_back("Could not add " + shown + ": it changed while it was being added.");
            continue;
        }
        CopyOutcome outcome =
            placement == Placement::unnamed_then_link
                ? copy_unnamed_then_link(in.get(), source, sink.get(), file_name, *n)
                : copy_hidden_then_link(in.get(), source, sink.get(), file_name, *n);
        if (outcome.out_of_names)
            return fail("Tessary could not choose a free name in the Sink.");
        if (!outcome.placed) {
            errors.push_back("Could not add " + shown + ": " + system_error_text(outcome.error));
            continue;
        }
        staged.push_back(utf8_lossy(*outcome.placed));
    }
    if (staged.empty()) {
        if (!errors.empty())
            return fail(errors.front().get<std::string>());
        return fail("No files reached the Sink.");
    }
    auto status = call_worker(*installation, "status");
    if (!status)
        return status;
    if (status->is_null())
        *status = Json::object();
    if (!status->is_object())
        return fail(std::string(invalid_status_text));
    (*status)["staged_files"] = std::move(staged);
    (*status)["stage_errors"] = std::move(errors);
    return status;
}

} // namespace tessary
