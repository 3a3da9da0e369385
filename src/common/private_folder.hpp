// Folders that hold the user's private data (the portal window's cookies and site data, its
// cache): readable by the user only.
#pragma once

#include "common/result.hpp"

#include <string>

namespace tessary {

// Creates `folder` (mode 0700, parents as usual) when it is missing, then makes it and every
// folder below it 0700 and takes the group and other bits from everything else below it, so
// files written before (by an older version, under a looser umask) become private too. Links
// below the folder are never followed.
Result<void> make_folder_private(const std::string& folder);

} // namespace tessary
