// The home server check (one batch-mode SSH login running `true`) and the installation's
// recommended apps. Host and user names are checked against strict character sets before they
// reach the SSH client, and neither may begin with "-", so no field can become an SSH option.
#pragma once

#include "common/json.hpp"
#include "common/result.hpp"

#include <string_view>

namespace tessary {

Result<void> check_server_connection(std::string_view server_host, std::string_view server_user);

// The RecommendedApp records (slug, name, description) of apps/store/*/manifest.json whose
// `recommended` is true, sorted by slug in byte order, stable.
Result<Json> recommended_apps(std::string_view instance_path);

} // namespace tessary
