/*
 * Lists the files of a card or folder by walking it through open folder descriptors, so each step
 * starts from the folder already opened and not from a full path looked up again. For a card,
 * find_dcim_folders() comes first and its relative paths are handed to list_card_files(); a
 * watched folder goes straight to list_folder_files(). Both use walk(), with a different rule for
 * names to leave out. Folders that cannot be opened are passed over without an error, so an empty
 * list can also mean an unreadable root.
 */
#include "autoimport/source_listing.hpp"

#include "common/folder_entries.hpp"
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

namespace tessary {

namespace {

// The size test comes first because the pointer would otherwise start before the name. "IMG.THM"
// matches ".thm".
bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && ::strncasecmp(name.data() + name.size() - suffix.size(),
                                                         suffix.data(), suffix.size()) == 0;
}

// O_DIRECTORY makes the open fail if the entry has meanwhile become something other than a folder.
UniqueFd open_folder(int parent, const char* name) {
    return open_entry(parent, name, O_RDONLY | O_DIRECTORY);
}

// The names in the open folder `folder`, sorted, with their metadata; links and everything but
// regular files and folders are left out.
struct Entry {
    std::string name;
    struct stat info {};
};
std::vector<Entry> entries_of(int folder) {
    std::vector<Entry> found;
    auto entries = FolderEntries::open(folder);
    if (!entries)
        return found;
    while (const char* name = entries->next()) {
        Entry entry{.name = name};
        // With AT_SYMLINK_NOFOLLOW a link is described as itself, so it fails both mode tests
        // below. An entry that vanished since it was read is skipped.
        if (::fstatat(folder, name, &entry.info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(entry.info.st_mode) || S_ISDIR(entry.info.st_mode))
            found.push_back(std::move(entry));
    }
    // The system returns folder entries in no set order; sorting makes the listing repeatable.
    std::ranges::sort(found, {}, &Entry::name);
    return found;
}

// Adds the files below the open folder `folder` (at `prefix` inside the source) to `files`.
template <class LeftOut>
void walk(int folder, const std::string& prefix, LeftOut left_out, std::vector<SourceFile>& files,
          const std::atomic<bool>* stop, int depth = 0) {
    // Deeper than any camera or download folder goes; a loop of bind mounts ends here.
    if (depth > 64)
        return;
    for (const Entry& entry : entries_of(folder)) {
        // Every level of the recursion returns here once the flag is set, and the files found so
        // far stay in the list. A null `stop` means the walk cannot be interrupted.
        if (stop && stop->load(std::memory_order_relaxed))
            return;
        // Tested before the kind of entry, so a folder left out takes everything below it along.
        if (left_out(entry.name))
            continue;
        const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        if (S_ISDIR(entry.info.st_mode)) {
            if (UniqueFd below = open_folder(folder, entry.name.c_str()))
                walk(below.get(), path, left_out, files, stop, depth + 1);
        } else {
            files.push_back({.path = path,
                             .size = static_cast<std::uint64_t>(entry.info.st_size),
                             .modified_ns = modified_ns_of(entry.info)});
        }
    }
}

void find_dcim(int folder, const std::string& prefix, int depth, std::vector<std::string>& found) {
    for (const Entry& entry : entries_of(folder)) {
        if (!S_ISDIR(entry.info.st_mode) || entry.name.starts_with('.'))
            continue;
        const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        // A DCIM folder is not searched further, so no result lies inside another and
        // list_card_files() does not list a file twice.
        if (::strcasecmp(entry.name.c_str(), "DCIM") == 0) {
            found.push_back(path);
        } else if (depth < dcim_search_depth) {
            // The root's own entries have depth 0. With a limit of 2, a/b/DCIM would be found but
            // a/b/c/DCIM would not.
            if (UniqueFd below = open_folder(folder, entry.name.c_str()))
                find_dcim(below.get(), path, depth + 1, found);
        }
    }
}

// Opens the folder at `path` inside the open folder `folder`, one step at a time, following no
// link.
UniqueFd open_below(int folder, std::string_view path) {
    // Works on a duplicate, so the caller's descriptor stays open. An empty path returns the
    // duplicate itself, which stands for the whole folder.
    UniqueFd at(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    while (at && !path.empty()) {
        const auto slash = path.find('/');
        // "DCIM/100" gives the step "DCIM" and leaves "100", then gives "100" and leaves nothing.
        // A step that fails to open ends the loop with an empty descriptor.
        const std::string step(path.substr(0, slash));
        at = open_folder(at.get(), step.c_str());
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    return at;
}

} // namespace

// One second and 500 nanoseconds give 1'000'000'500. The import history is compared with this
// value exactly, so a coarser unit would make remembered files look new.
std::int64_t modified_ns_of(const struct stat& info) {
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

bool left_out_of_card(std::string_view name) {
    // ".thumbnails" folders are hidden entries too.
    return name.starts_with('.') || ends_with_ignoring_case(name, ".thm");
}

// Unfinished downloads are skipped by their suffix: "a.jpg.part" is left out, and the file is
// listed once it is renamed to "a.jpg".
bool left_out_of_folder(std::string_view name) {
    return name.starts_with('.') || ends_with_ignoring_case(name, ".part") ||
           ends_with_ignoring_case(name, ".crdownload") || ends_with_ignoring_case(name, ".tmp");
}

std::vector<std::string> find_dcim_folders(const fs::path& root) {
    std::vector<std::string> found;
    if (UniqueFd folder = open_folder(AT_FDCWD, root.c_str()))
        find_dcim(folder.get(), "", 0, found);
    return found;
}

std::vector<SourceFile> list_card_files(const fs::path& root, const std::vector<std::string>& dcim,
                                        const std::atomic<bool>* stop) {
    std::vector<SourceFile> files;
    UniqueFd card = open_folder(AT_FDCWD, root.c_str());
    if (!card)
        return files;
    // `folder` is also the prefix for walk(), so the resulting paths are relative to the card's
    // root and not to the DCIM folder.
    for (const std::string& folder : dcim) {
        if (UniqueFd at = open_below(card.get(), folder))
            walk(at.get(), folder, left_out_of_card, files, stop);
    }
    return files;
}

std::vector<SourceFile> list_folder_files(const fs::path& root, const std::string& below,
                                          const std::atomic<bool>* stop) {
    std::vector<SourceFile> files;
    UniqueFd folder = open_folder(AT_FDCWD, root.c_str());
    if (!folder)
        return files;
    // An empty `below` lists the whole root; otherwise only that subfolder is walked, with paths
    // still relative to the root.
    if (UniqueFd at = open_below(folder.get(), below))
        walk(at.get(), below, left_out_of_folder, files, stop);
    return files;
}

} // namespace tessary
