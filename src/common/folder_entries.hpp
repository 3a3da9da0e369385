// The one way this program lists a folder: the entries of an open folder, read through a stream
// that owns a duplicate of the folder's descriptor, so the caller's descriptor stays usable for
// the *at calls (openat, fstatat) that act on the entries without resolving paths again.
#pragma once

#include "common/fs.hpp"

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

} // namespace tessary
