#include "common/fs.hpp"
#include "common/i18n.hpp"

#include "common/text.hpp"
#include "common/unique_fd.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

namespace tessary {

std::string system_error_text(int error) {
    return std::strerror(error);
}

Result<std::string> read_file(const fs::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return fail(system_error_text(errno));
    std::string content;
    struct stat info {};
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got > 0)
            content.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0)
            return content;
        else if (errno != EINTR)
            return fail(system_error_text(errno));
    }
}

Result<std::optional<std::string>> read_settings_file(const fs::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        // O_NOFOLLOW answers ELOOP for a link in the file's place.
        return fail(errno == ELOOP ? std::string(_("it is a link, not a file"))
                                   : system_error_text(errno));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return fail(system_error_text(errno));
    if (!S_ISREG(info.st_mode))
        return fail(_("it is not a regular file"));
    const std::string too_large =
        tr_format(_("it is larger than {size} KiB"),
                  {{"size", format_count(static_cast<long long>(max_settings_file_size / 1024))}});
    if (static_cast<std::uintmax_t>(info.st_size) > max_settings_file_size)
        return fail(too_large);
    // One byte more than the limit tells a file that grew since fstat from one that fits.
    std::string content(max_settings_file_size + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        ssize_t got = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
        else if (got == 0)
            break;
        else if (errno != EINTR)
            return fail(system_error_text(errno));
    }
    if (filled > max_settings_file_size)
        return fail(too_large);
    content.resize(filled);
    return std::optional<std::string>(std::move(content));
}

std::optional<fs::path> canonical_path(const fs::path& path) {
    if (path.empty())
        return std::nullopt;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    fs::path result(resolved);
    std::free(resolved);
    return result;
}

bool is_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_folder(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string path_text(const fs::path& path) {
    return utf8_lossy(path.native());
}

namespace {

// The file that writing to `path` changes: `path` itself, or for a symbolic link the end of its
// chain of links (which need not exist yet), so a file the user linked elsewhere stays linked.
Result<fs::path> write_target(fs::path path) {
    // The kernel's own limit on links followed in one lookup.
    constexpr int max_links = 40;
    for (int followed = 0; followed <= max_links; ++followed) {
        std::vector<char> target(PATH_MAX + 1);
        ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        if (length < 0)
            return errno == EINVAL || errno == ENOENT ? Result<fs::path>(path)
                                                      : fail(system_error_text(errno));
        if (static_cast<std::size_t>(length) == target.size())
            return fail(system_error_text(ENAMETOOLONG));
        fs::path next(std::string(target.data(), static_cast<std::size_t>(length)));
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return fail(system_error_text(ELOOP));
}

// A new temporary file beside `target`, named after it. Created with `mode` under the umask.
Result<std::pair<UniqueFd, fs::path>> create_temporary_beside(const fs::path& target, mode_t mode) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x", random());
        fs::path name = target.parent_path() / ("." + target.filename().string() + suffix);
        UniqueFd fd(
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd)
            return std::pair{std::move(fd), std::move(name)};
        if (errno != EEXIST)
            return fail(system_error_text(errno));
    }
    return fail(system_error_text(EEXIST));
}

int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t put = ::write(fd, content.data(), content.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return put < 0 ? errno : EIO;
        content.remove_prefix(static_cast<std::size_t>(put));
    }
    return 0;
}

} // namespace

Result<void> write_file_atomically(const fs::path& path, std::string_view content, mode_t allowed,
                                   LinkWrite links) {
    auto target = links == LinkWrite::through ? write_target(path) : Result<fs::path>(path);
    if (!target)
        return fail(target.error());
    // An existing file keeps its permissions within `allowed` (the temporary file is never more
    // open than the file it replaces), except that its owner may always read and write it again:
    // a file written with a mode that locks its owner out would be lost at the next read. A new
    // file gets `allowed` under the umask.
    struct stat existing {};
    // A link that is replaced passes on nothing of the file it leads to.
    const bool keep_mode = ::lstat(target->c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    const mode_t mode =
        keep_mode ? ((existing.st_mode & (allowed | 07111)) | (allowed & 0600)) & 07777 : allowed;
    auto temporary = create_temporary_beside(*target, mode & 0777);
    if (!temporary)
        return fail(temporary.error());
    auto& [fd, name] = *temporary;
    auto give_up = [&name](int error) {
        ::unlink(name.c_str());
        return fail(system_error_text(error));
    };
    // The umask may have taken bits off the kept mode at creation.
    if (keep_mode && ::fchmod(fd.get(), mode) != 0)
        return give_up(errno);
    if (int error = write_all(fd.get(), content))
        return give_up(error);
    if (::fsync(fd.get()) != 0)
        return give_up(errno);
    if (int error = fd.close_checked())
        return give_up(error);
    if (::rename(name.c_str(), target->c_str()) != 0)
        return give_up(errno);
    // The rename lasts through a crash only once the folder is on disk, so sync it too. Once the
    // rename is done the new content is in place and every reader sees it: a folder that cannot be
    // synced (some file systems refuse, a disk may fail now) does not make the write a failure.
    UniqueFd folder(::open(target->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        (void)::fsync(folder.get());
    return {};
}

std::optional<fs::path> user_home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return fs::path(found->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> user_config_folder() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return fs::path(config);
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".config";
    return std::nullopt;
}

namespace {

constexpr std::string_view application_folder_name = "tessary-desktop";

std::optional<fs::path> application_folder(const char* variable, const fs::path& home_relative) {
    if (const char* base = std::getenv(variable); base && base[0] == '/')
        return fs::path(base) / application_folder_name;
    if (auto home = user_home_folder())
        return *home / home_relative / application_folder_name;
    return std::nullopt;
}

} // namespace

std::optional<fs::path> application_data_folder() {
    return application_folder("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> application_cache_folder() {
    return application_folder("XDG_CACHE_HOME", ".cache");
}

} // namespace tessary
