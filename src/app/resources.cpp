#include "app/resources.hpp"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace tessary {

namespace {

Result<fs::path> executable_folder() {
    char buffer[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length < 0)
        return fail(system_error_text(errno));
    return fs::path(std::string(buffer, static_cast<std::size_t>(length))).parent_path();
}

} // namespace

Result<fs::path> resource_folder() {
    auto found = executable_folder();
    if (!found)
        return fail(found.error());
    const fs::path& executable_folder = *found;
    if (auto installed = canonical_path(executable_folder / "../share/tessary-desktop");
        installed && is_folder(*installed))
        return *installed;
    return executable_folder;
}

fs::path locale_folder() {
    if (auto executable = executable_folder()) {
        if (auto built = canonical_path(*executable / "locale"); built && is_folder(*built))
            return *built;
        if (auto installed = canonical_path(*executable / ".." / TESSARY_LOCALEDIR_RELATIVE);
            installed && is_folder(*installed))
            return *installed;
    }
    return TESSARY_LOCALEDIR;
}

} // namespace tessary
