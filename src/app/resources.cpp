/*
 * An error comes only from not finding the running program's folder; a share folder that cannot be
 * resolved leads to the fallback.
 */
#include "app/resources.hpp"

#include "common/program_folders.hpp"

namespace tessary {

Result<fs::path> resource_folder() {
    auto found = running_program_folder();
    if (!found)
        return fail(found.error());
    const fs::path& executable_folder = *found;
    // A program in /usr/bin gets /usr/share/tessary-desktop.
    if (auto installed = canonical_path(executable_folder / "../share/tessary-desktop");
        installed && is_folder(*installed))
        return *installed;
    return executable_folder;
}

} // namespace tessary
