#include "common/folder_entries.hpp"

#include "common/unique_fd.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace tessary {

std::expected<FolderEntries, int> FolderEntries::open(int folder) {
    // fdopendir takes its descriptor over, so it gets a duplicate.
    UniqueFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return std::unexpected(errno);
    DIR* stream = ::fdopendir(copy.get());
    if (!stream)
        return std::unexpected(errno);
    copy.release();
    // The duplicate shares the file offset: start from the first entry whatever was read before.
    ::rewinddir(stream);
    return FolderEntries(stream);
}

std::expected<FolderEntries, int> FolderEntries::open(const fs::path& folder) {
    UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened)
        return std::unexpected(errno);
    return open(opened.get());
}

const char* FolderEntries::next() {
    errno = 0;
    while (const dirent* entry = ::readdir(stream_.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            return entry->d_name;
    }
    return nullptr;
}

UniqueFd open_entry(int folder, const char* name, int flags) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (folder == AT_FDCWD)
        return UniqueFd(::openat(folder, name, flags));
    // Kernels before 5.6 have no openat2; it is not asked again once it answered so.
    static std::atomic<bool> openat2_missing = false;
    if (!openat2_missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        // A rename anywhere on the system during the lookup makes a scoped lookup answer EAGAIN
        // or EXDEV rather than risk an escape; the kernel leaves the retry to the caller.
        long fd = -1;
        for (int attempt = 0; attempt < 4; ++attempt) {
            fd = ::syscall(SYS_openat2, folder, name, &how, sizeof how);
            if (fd >= 0 || (errno != EAGAIN && errno != EXDEV))
                break;
        }
        if (fd >= 0)
            return UniqueFd(static_cast<int>(fd));
        // EPERM: a sandbox that filters system calls it does not know refused it.
        if (errno != ENOSYS && errno != EPERM)
            return UniqueFd();
        if (errno == ENOSYS)
            openat2_missing.store(true, std::memory_order_relaxed);
    }
    return UniqueFd(::openat(folder, name, flags));
}

} // namespace tessary
