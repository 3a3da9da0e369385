// File-system helpers. Every check follows links unless it says otherwise; canonical paths come
// from realpath(3). Error texts are the system's own descriptions (strerror).
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace tessary {

namespace fs = std::filesystem;

std::string system_error_text(int error);

// Reads a whole file into memory.
Result<std::string> read_file(const fs::path& path);

// The most a settings file may hold; settings files are a few lines of text.
inline constexpr std::size_t max_settings_file_size = 64 * 1024;

// Reads a small settings file the user may edit by hand, never blocking and never reading more
// than max_settings_file_size: the file is opened without following a link (O_NOFOLLOW) and
// without waiting for a writer (O_NONBLOCK), and only a regular file is read, so a pipe, a device
// or a link put in its place answers at once. nullopt when there is no such file; otherwise a
// failure says why in words that follow "Could not read {file}: ".
Result<std::optional<std::string>> read_settings_file(const fs::path& path);

// The absolute path with every link and relative part resolved; nullopt when the path does not
// exist or cannot be resolved.
std::optional<fs::path> canonical_path(const fs::path& path);

bool is_file(const fs::path& path);   // links followed
bool is_folder(const fs::path& path); // links followed

// The path as UTF-8 text, with U+FFFD in place of bytes that are not UTF-8.
std::string path_text(const fs::path& path);

// Replaces the file's content by writing a temporary file in the same folder and renaming it over
// the old one, so readers see either the old or the new content, never a partial file, even after
// a crash (the file and then its folder are synced). A symbolic link is written through: the file
// at the end of its links gets the new content and the link stays. An existing file keeps its
// permission bits, less any read or write bits `allowed` takes away, plus the owner's read and
// write bits that `allowed` gives; a new one gets `allowed` under the umask (0600 for a file only
// its owner may read). Once the new content is renamed into place the write has succeeded, even
// when the folder cannot be synced afterwards.
//
// With LinkWrite::replace a symbolic link at `path` is itself replaced by the new file (its target
// stays as it was), for files that are read without following links.
enum class LinkWrite { through, replace };
Result<void> write_file_atomically(const fs::path& path, std::string_view content,
                                   mode_t allowed = 0666, LinkWrite links = LinkWrite::through);

// $HOME when set and non-empty, else the password database entry of the user.
std::optional<fs::path> user_home_folder();

// $XDG_CONFIG_HOME when set and absolute, else $HOME/.config.
std::optional<fs::path> user_config_folder();

// The application's own folders for the user's private data (site data, trusted certificates,
// the import history) and for its cache: "tessary-desktop" in $XDG_DATA_HOME (or
// $XDG_CACHE_HOME) when set and absolute, else in ~/.local/share (or ~/.cache). Nothing is
// created here; see make_folder_private.
std::optional<fs::path> application_data_folder();
std::optional<fs::path> application_cache_folder();

} // namespace tessary
