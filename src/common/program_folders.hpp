// Where a running program finds what was built or installed with it. A build tree keeps the
// compiled translations beside the programs; an installed program finds them under its prefix,
// which is reached from the program's own folder, so a package moved to another prefix than the
// build's still finds them.
#pragma once

#include "common/fs.hpp"
#include "common/result.hpp"

namespace tessary {

// The folder of the running program's executable (/proc/self/exe).
Result<fs::path> running_program_folder();

// The compiled translations: a `locale` folder beside the program (a build tree), else the
// prefix's locale folder, the prefix being `to_prefix` from the program's folder (".." from bin,
// "../.." from libexec/tessary-desktop), else the configured locale folder.
fs::path locale_folder(const fs::path& to_prefix);

} // namespace tessary
