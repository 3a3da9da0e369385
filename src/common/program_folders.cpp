/*
 * Derives the folder of compiled translations from the running executable's own path, and falls
 * back to a build-time constant, so the lookup gives a path even when no candidate exists.
 */
#include "common/program_folders.hpp"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace tessary {

Result<fs::path> running_program_folder() {
    char buffer[PATH_MAX];
    // readlink writes no terminating null, so only the returned length bounds the string.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length < 0)
        return fail(system_error_text(errno));
    return fs::path(std::string(buffer, static_cast<std::size_t>(length))).parent_path();
}

fs::path locale_folder(const fs::path& to_prefix) {
    if (auto program = running_program_folder()) {
        if (auto built = canonical_path(*program / "locale"); built && is_folder(*built))
            return *built;
        if (auto installed = canonical_path(*program / to_prefix / TESSARY_LOCALEDIR_RELATIVE);
            installed && is_folder(*installed))
            return *installed;
    }
    return TESSARY_LOCALEDIR;
}

} // namespace tessary
