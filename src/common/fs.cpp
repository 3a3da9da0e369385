#include "common/fs.hpp"

#include "common/text.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace tessary {

std::string system_error_text(int error) {
    return std::strerror(error);
}

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(system_error_text(errno));
    std::string content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            content.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            int error = errno;
            ::close(fd);
            return fail(system_error_text(error));
        }
    }
    ::close(fd);
    return content;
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

// The process's umask, read without changing it: umask(2) can only be read by setting it, which
// would briefly give every file other threads create meanwhile no protection at all.
mode_t current_umask() {
    if (auto status = read_file("/proc/self/status")) {
        if (auto at = status->find("\nUmask:"); at != std::string::npos)
            return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8) & 0777);
    }
    return 022;
}

} // namespace

Result<void> write_file_atomically(const fs::path& path, std::string_view content, mode_t mode) {
    fs::path folder = path.parent_path();
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(system_error_text(errno));
    auto give_up = [&](int error) {
        ::close(fd);
        ::unlink(name.data());
        return fail(system_error_text(error));
    };
    std::string_view rest = content;
    while (!rest.empty()) {
        ssize_t put = ::write(fd, rest.data(), rest.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return give_up(put < 0 ? errno : EIO);
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    // mkostemp creates the file private to the user; give it the permissions asked for, as open
    // would with the process's umask.
    ::fchmod(fd, mode & ~current_umask());
    if (::fsync(fd) != 0)
        return give_up(errno);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(name.data());
        return fail(system_error_text(error));
    }
    if (::rename(name.data(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(name.data());
        return fail(system_error_text(error));
    }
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

} // namespace tessary
