#include "app/resources.hpp"

#include <cerrno>
#include <climits>
#include <unistd.h>

namespace tessary {

Result<fs::path> resource_folder() {
    char buffer[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length < 0)
        return fail(system_error_text(errno));
    fs::path executable_folder =
        fs::path(std::string(buffer, static_cast<std::size_t>(length))).parent_path();
    if (auto installed = canonical_path(executable_folder / "../share/tessary-desktop");
        installed && is_folder(*installed))
        return *installed;
    return executable_folder;
}

} // namespace tessary
