// The application's resource folder: <prefix>/share/tessary-desktop when installed, otherwise the
// folder of the executable (a build tree, where the build copies the resources).
#pragma once

#include "common/fs.hpp"
#include "common/result.hpp"

namespace tessary {

Result<fs::path> resource_folder();

} // namespace tessary
