// Where the portal window saves a download and under which name. Downloads go to the user's
// download folder, never directly into the home folder; the server's suggested name is reduced to
// a plain, visible file name; an existing file is never replaced, and the name is taken by
// creating the file exclusively, so two downloads (or another program) can never end up writing
// the same file.
#pragma once

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace tessary {

// The configured download folder (empty when none is set) unless it is the home folder itself,
// else "<home>/Downloads".
std::string download_folder(std::string_view configured, std::string_view home);

// The suggested name's last path component without leading dots (a download never becomes a
// hidden file), or "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// Creates `folder` when it is missing, then an empty file under the first free name of
// `file_name`, "{stem} (1){.ext}", "{stem} (2){.ext}", ..., and answers its path.
Result<std::string> create_download_file(const std::string& folder, std::string_view file_name);

} // namespace tessary
