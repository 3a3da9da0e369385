#include "common/folder_entries.hpp"

#include "common/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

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

} // namespace tessary
