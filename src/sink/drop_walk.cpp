#include "sink/drop_walk.hpp"
#include "common/i18n.hpp"

#include "common/folder_entries.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace tessary {
namespace {

// How many folder levels of a deep tree keep their descriptors open; a level further up gets its
// descriptor back from its subfolder's ".." when the walk returns to it, so a tree of any depth
// costs memory, not descriptors.
constexpr std::size_t open_levels = 32;

std::string shown(const std::string& path) {
    return utf8_lossy(path);
}

DroppedItem left_out(std::string message) {
    return {.text = std::move(message)};
}

DroppedItem cannot_read(const std::string& path, int error) {
    return left_out(tr_format(_("Could not read {file}: {reason}"),
                              {{"file", shown(path)}, {"reason", system_error_text(error)}}));
}

DroppedItem moved(const std::string& path) {
    return left_out(
        tr_format(_("Could not read {file}: it was moved while its files were being added."),
                  {{"file", shown(path)}}));
}

// Opens the folder `relative` (plain names joined by '/') below the open folder `root` one name
// at a time, so neither a link nor ".." anywhere on the way is followed. An empty descriptor on
// failure, with errno set (EINVAL for a name that is empty, "." or "..").
UniqueFd open_folder_beneath(int root, std::string_view relative) {
    UniqueFd folder;
    int at = root;
    for (std::size_t start = 0; start <= relative.size();) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        const std::string name(relative.substr(start, end - start));
        if (name.empty() || name == "." || name == "..") {
            errno = EINVAL;
            return UniqueFd();
        }
        folder = open_entry(at, name.c_str(), O_RDONLY | O_DIRECTORY);
        if (!folder)
            return UniqueFd();
        at = folder.get();
        start = end + 1;
    }
    return folder;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names of a folder that are not hidden, in byte order, packed in one buffer: a folder of
// 200,000 entries costs its names' bytes and one offset each.
class SortedNames {
  public:
    // Fails with the errno of the failure.
    int read(int folder) {
        auto entries = FolderEntries::open(folder);
        if (!entries)
            return entries.error();
        while (const char* name = entries->next()) {
            if (name[0] == '.')
                continue;
            offsets_.push_back(bytes_.size());
            bytes_.append(name);
            bytes_.push_back('\0');
        }
        if (errno != 0)
            return errno;
        // strcmp compares as unsigned bytes, as the names are ordered everywhere else.
        std::ranges::sort(offsets_, [this](std::size_t a, std::size_t b) {
            return std::strcmp(bytes_.data() + a, bytes_.data() + b) < 0;
        });
        return 0;
    }
    std::size_t size() const { return offsets_.size(); }
    const char* operator[](std::size_t i) const { return bytes_.data() + offsets_[i]; }

  private:
    std::string bytes_;
    std::vector<std::size_t> offsets_;
};

} // namespace

// One folder the walk stands in: its descriptor (closed while the walk is far below it), its
// identity to know it again, its listing and how far the walk has come in it.
struct DropWalk::Level {
    UniqueFd fd;
    struct stat info {};
    SortedNames names{};
    std::size_t next = 0;
    std::size_t path_length = 0; // its own path is the first path_length bytes of path_
};

DropWalk::DropWalk(const std::vector<std::string>& paths, const std::atomic<bool>* stop,
                   std::string_view beneath)
    : paths_(paths), stop_(stop), beneath_(beneath) {}

DropWalk::~DropWalk() = default;

std::optional<DroppedItem> DropWalk::next() {
    while (!stopped()) {
        if (levels_.empty()) {
            if (in_dropped_folder_) {
                in_dropped_folder_ = false;
                if (files_ == files_before_folder_)
                    return left_out(tr_format(_("{file} has no files to add."),
                                              {{"file", shown(paths_[next_path_ - 1])}}));
            }
            if (next_path_ == paths_.size())
                return std::nullopt;
            const std::string& path = paths_[next_path_++];
            if (auto item = beneath_.empty() ? look_at_dropped(path) : look_beneath(path))
                return item;
            continue;
        }
        Level& level = levels_.back();
        if (level.next == level.names.size()) {
            if (auto item = leave_level())
                return item;
            continue;
        }
        if (auto item = look_at_entry(level.names[level.next++]))
            return item;
    }
    return std::nullopt;
}

// A dropped path, looked at by its own metadata (a link is never followed), in the fixed order of
// the checks: a link, a folder, anything but a regular file, an empty file.
std::optional<DroppedItem> DropWalk::look_at_dropped(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return cannot_read(path, errno);
    if (S_ISLNK(info.st_mode))
        return left_out(
            tr_format(_("{file} is a symbolic link and was skipped."), {{"file", shown(path)}}));
    path_ = path;
    if (!S_ISDIR(info.st_mode))
        return file_item(AT_FDCWD, 0, info);
    // O_NOFOLLOW: a folder swapped for a link since it was looked at is not entered.
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder)
        return cannot_read(path, errno);
    if (int error = enter(folder.release()))
        return cannot_read(path, error);
    in_dropped_folder_ = true;
    files_before_folder_ = files_;
    return std::nullopt;
}

// A file listed earlier beneath beneath_, found again from there one name at a time, never
// through a link, and looked at by its own metadata like any entry of a folder.
std::optional<DroppedItem> DropWalk::look_beneath(const std::string& relative) {
    beneath_folder_.reset();
    path_ = beneath_;
    if (!path_.ends_with('/'))
        path_ += '/';
    const std::size_t relative_start = path_.size();
    path_ += relative;
    const std::size_t slash = relative.rfind('/');
    const std::size_t name_start =
        slash == std::string::npos ? relative_start : relative_start + slash + 1;
    // The folder itself is the one the user chose (or the card's mount point), opened by its path
    // each time: a card taken out makes the next file fail instead of reading a detached mount.
    UniqueFd folder(::open(beneath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return cannot_read(path_, errno);
    if (slash != std::string::npos) {
        folder = open_folder_beneath(folder.get(), std::string_view(relative).substr(0, slash));
        if (!folder) {
            const int error = errno;
            // A folder on the way that is a link or no folder now was swapped since the listing.
            if (error == ELOOP || error == ENOTDIR || error == EXDEV || error == EAGAIN)
                return moved(path_);
            return cannot_read(path_, error);
        }
    }
    struct stat info {};
    if (::fstatat(folder.get(), path_.c_str() + name_start, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return cannot_read(path_, errno);
    if (S_ISLNK(info.st_mode))
        return left_out(tr_format(_("{file} is a link; add the file it points to instead."),
                                  {{"file", shown(path_)}}));
    beneath_folder_ = std::move(folder);
    return file_item(beneath_folder_.get(), name_start, info);
}

// An entry of the current folder, looked at by its own metadata relative to the folder's
// descriptor; the same checks as for a dropped path. A subfolder is entered.
std::optional<DroppedItem> DropWalk::look_at_entry(const char* name) {
    const Level& level = levels_.back();
    path_.resize(level.path_length);
    if (!path_.ends_with('/'))
        path_ += '/';
    const std::size_t name_start = path_.size();
    path_ += name;
    struct stat info {};
    if (::fstatat(level.fd.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return cannot_read(path_, errno);
    auto is_link = [this] {
        return left_out(tr_format(_("{file} is a link; add the file it points to instead."),
                                  {{"file", shown(path_)}}));
    };
    if (S_ISLNK(info.st_mode))
        return is_link();
    if (!S_ISDIR(info.st_mode))
        return file_item(level.fd.get(), name_start, info);
    UniqueFd folder = open_entry(level.fd.get(), name, O_RDONLY | O_DIRECTORY);
    if (!folder) {
        const int error = errno;
        // A folder a moment ago, not one now: it was swapped since it was looked at. A link in
        // its place answers ELOOP, or ENOTDIR when O_DIRECTORY is checked first.
        if (error == ELOOP || error == ENOTDIR) {
            struct stat now {};
            if (::fstatat(level.fd.get(), name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(now.st_mode))
                return is_link();
            return moved(path_);
        }
        if (error == EXDEV || error == EAGAIN) // renames kept racing the lookup
            return moved(path_);
        return cannot_read(path_, error);
    }
    if (int error = enter(folder.release()))
        return cannot_read(path_, error);
    return std::nullopt;
}

std::optional<DroppedItem> DropWalk::file_item(int folder, std::size_t name_start,
                                               const struct stat& info) {
    // A pipe, a socket or a device is never opened: a pipe would block, a device never end.
    if (!S_ISREG(info.st_mode))
        return left_out(tr_format(_("{file} is not a regular file."), {{"file", shown(path_)}}));
    if (info.st_size == 0)
        return left_out(tr_format(_("{file} is empty."), {{"file", shown(path_)}}));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    ++files_;
    bytes_ += size;
    return DroppedItem{.text = path_,
                       .is_file = true,
                       .folder = folder,
                       .name_start = name_start,
                       .info = info,
                       .size = size};
}

// Lists the open folder `folder_fd` (taken over), whose path is path_, and makes it the current
// level. Fails with the errno of the failure.
int DropWalk::enter(int folder_fd) {
    Level level{.fd = UniqueFd(folder_fd), .path_length = path_.size()};
    if (::fstat(level.fd.get(), &level.info) != 0)
        return errno;
    if (int error = level.names.read(level.fd.get()))
        return error;
    levels_.push_back(std::move(level));
    if (levels_.size() > open_levels)
        levels_[levels_.size() - open_levels - 1].fd.reset();
    return 0;
}

// Leaves the current folder for its parent, whose descriptor is taken back from the folder's ".."
// when it was closed. A parent that is no longer the folder that was listed (the tree was moved
// meanwhile) is left with the rest of the levels without a descriptor.
std::optional<DroppedItem> DropWalk::leave_level() {
    Level child = std::move(levels_.back());
    levels_.pop_back();
    if (levels_.empty() || levels_.back().fd)
        return std::nullopt;
    UniqueFd parent(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info {};
    if (parent && ::fstat(parent.get(), &info) == 0 && same_file(info, levels_.back().info)) {
        levels_.back().fd = std::move(parent);
        return std::nullopt;
    }
    path_.resize(levels_.back().path_length);
    const std::string parent_path = path_;
    while (!levels_.empty() && !levels_.back().fd)
        levels_.pop_back();
    return moved(parent_path);
}

DropTotals count_dropped(const std::vector<std::string>& paths, const std::atomic<bool>* stop,
                         std::string_view beneath) {
    DropWalk walk(paths, stop, beneath);
    while (walk.next()) {
    }
    return {.files = walk.files(), .bytes = walk.bytes()};
}

} // namespace tessary
