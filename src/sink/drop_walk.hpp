// The walk over what was dropped for staging: each dropped path in drop order, and every entry of
// a dropped folder at any depth, a folder's entries in name order, depth first. Hidden entries
// inside a folder are skipped, links are never followed, and nothing outside a dropped folder is
// ever reached: each folder is opened from its own parent's descriptor and each file is found,
// looked at and opened relative to its folder's descriptor, so a folder swapped for a link while
// the walk goes on leads nowhere. The walk holds one listing per folder level it stands in, not
// the files it has passed, so a tree of any size costs the memory of its largest folder.
//
// Files listed earlier inside a folder (a card, a watched folder) are handed over as paths
// relative to that folder instead: each is found from the folder one name at a time, so a folder
// on the way swapped for a link since the listing leads nowhere either.
#pragma once

#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// One thing found among the dropped paths: a regular file to copy, or the message for something
// left out.
struct DroppedItem {
    std::string text{}; // the file's path, or the message
    bool is_file = false;
    // The open folder that holds the file (AT_FDCWD for a dropped file, opened by its path), valid
    // until the walk is asked for its next item; the file's name there starts at `name_start`
    // in `text`.
    int folder = AT_FDCWD;
    std::size_t name_start = 0;
    struct stat info {}; // the file's own metadata, as found
    std::uint64_t size = 0;

    const char* name() const { return text.c_str() + name_start; }
};

class DropWalk {
  public:
    // Walks `paths` (byte strings, in drop order; kept by reference) until the end or until
    // `stop` is set. With `beneath`, the paths are files relative to that folder (a path of plain
    // names, no "." or ".."), and nothing outside it is reached.
    DropWalk(const std::vector<std::string>& paths, const std::atomic<bool>* stop = nullptr,
             std::string_view beneath = {});
    ~DropWalk();
    DropWalk(const DropWalk&) = delete;
    DropWalk& operator=(const DropWalk&) = delete;

    // The next thing found, or nullopt at the end (or once stopped). A dropped folder that yields
    // no file gets "{path} has no files to add." after whatever its walk left out.
    std::optional<DroppedItem> next();

    // The regular files found so far and their bytes.
    std::uint64_t files() const { return files_; }
    std::uint64_t bytes() const { return bytes_; }

  private:
    struct Level;

    bool stopped() const { return stop_ && stop_->load(std::memory_order_relaxed); }
    std::optional<DroppedItem> look_at_dropped(const std::string& path);
    std::optional<DroppedItem> look_beneath(const std::string& relative);
    std::optional<DroppedItem> look_at_entry(const char* name);
    std::optional<DroppedItem> file_item(int folder, std::size_t name_start,
                                         const struct stat& info);
    int enter(int folder_fd);
    std::optional<DroppedItem> leave_level();

    const std::vector<std::string>& paths_;
    const std::atomic<bool>* stop_;
    std::string beneath_;
    UniqueFd beneath_folder_; // the folder of the file found last beneath beneath_
    std::size_t next_path_ = 0;
    std::vector<Level> levels_;
    std::string path_;               // the path of the entry looked at last
    bool in_dropped_folder_ = false; // levels_ belong to a dropped folder that is not done
    std::uint64_t files_before_folder_ = 0;
    std::uint64_t files_ = 0;
    std::uint64_t bytes_ = 0;
};

// The regular files that `paths` hold and their bytes, counted by a walk of their own ahead of
// the copy, so the progress knows its totals without the walk keeping every file it found.
struct DropTotals {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
DropTotals count_dropped(const std::vector<std::string>& paths, const std::atomic<bool>* stop,
                         std::string_view beneath = {});

} // namespace tessary
