#include "common/private_folder.hpp"
#include "common/i18n.hpp"

#include "common/folder_entries.hpp"
#include "common/fs.hpp"
#include "common/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace tessary {

namespace {

constexpr mode_t private_mask = S_IRWXU;

// Entries below `folder`, which is already private: only this user can change what lies in it, so
// an entry checked not to be a link stays one until its mode is set. Answers the first error; the
// walk goes on past it.
int make_entries_private(UniqueFd folder) {
    int first_error = 0;
    auto note = [&](int error) {
        if (!first_error)
            first_error = error;
    };
    auto listing = FolderEntries::open(folder.get());
    if (!listing)
        return listing.error();
    while (const char* name = listing->next()) {
        struct stat info {};
        if (::fstatat(folder.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            note(errno);
            continue;
        }
        if (S_ISLNK(info.st_mode))
            continue;
        if (S_ISDIR(info.st_mode)) {
            UniqueFd below(
                ::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!below) {
                note(errno);
                continue;
            }
            if (::fchmod(below.get(), S_IRWXU) != 0)
                note(errno);
            if (int error = make_entries_private(std::move(below)))
                note(error);
        } else if ((info.st_mode & ~S_IFMT & ~private_mask) != 0 &&
                   ::fchmodat(folder.get(), name, info.st_mode & private_mask, 0) != 0) {
            note(errno);
        }
    }
    return first_error;
}

} // namespace

Result<void> make_folder_private(const std::string& folder) {
    std::error_code created;
    fs::create_directories(fs::path(folder).parent_path(), created);
    if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST)
        return fail(
            tr_format(_("Could not create {folder}: {reason}"),
                      {{"folder", path_text(folder)}, {"reason", system_error_text(errno)}}));
    // The folder itself may be a link the user made; what lies below it is never followed.
    UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top)
        return fail(
            tr_format(_("Could not open {folder}: {reason}"),
                      {{"folder", path_text(folder)}, {"reason", system_error_text(errno)}}));
    // The folder first: once it is 0700 nobody else can reach what lies inside.
    if (::fchmod(top.get(), S_IRWXU) != 0)
        return fail(
            tr_format(_("Could not protect {folder}: {reason}"),
                      {{"folder", path_text(folder)}, {"reason", system_error_text(errno)}}));
    if (int error = make_entries_private(std::move(top)))
        return fail(
            tr_format(_("Could not protect everything in {folder}: {reason}"),
                      {{"folder", path_text(folder)}, {"reason", system_error_text(error)}}));
    return {};
}

} // namespace tessary
