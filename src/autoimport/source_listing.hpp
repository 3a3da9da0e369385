// Listing the files of a source that imports come from again and again: a camera card (the files
// below its DCIM folders) or a watched folder (every file at any depth). Listing reads folders
// and each entry's own metadata (fstatat) and never a file's content; links are never followed
// and nothing outside the source is reached, as each folder is opened from its parent's
// descriptor.
#pragma once

#include "common/fs.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// One file found: its path inside the source (a byte string, "/"-separated, no leading "/"),
// size and modification time.
struct SourceFile {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
};

// How deep below a mount's root a DCIM folder may be: at the root, or one or two levels down (a
// phone's "Internal shared storage/DCIM" under gvfs).
inline constexpr int dcim_search_depth = 2;

// The DCIM folders of the mount at `root`, as paths inside it, in name order. Empty when the
// mount is no camera card.
std::vector<std::string> find_dcim_folders(const fs::path& root);

// Whether a card's listing leaves out the entry `name`: hidden entries, the camera's thumbnail
// files (".THM") and ".thumbnails" folders.
bool left_out_of_card(std::string_view name);
// Whether a watched folder's listing leaves out the entry `name`: hidden entries and partial
// downloads (".part", ".crdownload", ".tmp").
bool left_out_of_folder(std::string_view name);

// The photos and videos of the card at `root`: every file below its DCIM folders (`dcim`, as
// find_dcim_folders answers), less what left_out_of_card names. Stops early when `stop` is set.
std::vector<SourceFile> list_card_files(const fs::path& root, const std::vector<std::string>& dcim,
                                        const std::atomic<bool>* stop = nullptr);

// Every file of the watched folder `root`, at any depth, less what left_out_of_folder names; with
// `below`, only those in the folder at that path inside it (each step opened without following a
// link).
std::vector<SourceFile> list_folder_files(const fs::path& root, const std::string& below = "",
                                          const std::atomic<bool>* stop = nullptr);

// The modification time of `info` in nanoseconds since the epoch.
std::int64_t modified_ns_of(const struct stat& info);

} // namespace tessary
