// The one way this program lists a folder: the entries of an open folder, read through a stream
// that owns a duplicate of the folder's descriptor, so the caller's descriptor stays usable for
// the *at calls (open_entry, fstatat) that act on the entries without resolving paths again.
#pragma once

#include "common/fs.hpp"
#include "common/unique_fd.hpp"

#include <dirent.h>

#include <expected>
#include <memory>

namespace tessary {

class FolderEntries {
  public:
    // `folder` is an open folder descriptor (O_DIRECTORY), still owned by the caller. Fails with
    // the errno of the failure.
    static std::expected<FolderEntries, int> open(int folder);
    static std::expected<FolderEntries, int> open(const fs::path& folder);

    // The next entry's name, "." and ".." left out; nullptr at the end or when reading fails
    // (then errno says why; it is 0 at the end). Valid until the next call.
    const char* next();

  private:
    struct CloseStream {
        void operator()(DIR* stream) const { ::closedir(stream); }
    };
    explicit FolderEntries(DIR* stream) : stream_(stream) {}
    std::unique_ptr<DIR, CloseStream> stream_;
};

// Opens the entry `name` of the open folder `folder` (`flags` as for openat; O_NOFOLLOW and
// O_CLOEXEC are added) without leaving the folder or following a link: openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else openat, which with
// O_NOFOLLOW does the same for the single names a listing gives. With `folder` AT_FDCWD, `name`
// is a path as the user gave it, opened with O_NOFOLLOW: only its last part is never followed.
// An empty descriptor on failure, with errno set (ELOOP for a link).
UniqueFd open_entry(int folder, const char* name, int flags);

} // namespace tessary
