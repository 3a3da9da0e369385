// Finding Tessary installations and resolving the folder text the page sends back. Nothing is
// cached: every call reads the environment and the disk again.
#pragma once

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

struct LocalInstance {
    std::string path; // canonical installation folder as text
    std::string name;
    std::optional<std::string> site_url;
    bool configured = false;
    bool local_only = false;
};

Json to_json(const LocalInstance& instance); // keys: path, name, siteUrl, configured, localOnly

// Trims White_Space; refuses an empty value and one holding NUL, CR, LF or '='.
Result<std::string> validate_field(std::string_view value, std::string_view label);

Result<fs::path> home_folder();

// validate_field with the label "Installation folder", then "~/" expanded against home_folder.
Result<fs::path> expand_installation_path(std::string_view text);

// bin/tessary is a regular file and scripts a folder, links followed.
bool is_installation(const fs::path& folder);

// True when some `key=` line's cleaned value is exactly "true", "yes" or "1".
bool read_env_flag(const fs::path& file, std::string_view key);

// The candidate folders in examination order, before canonicalisation.
std::vector<fs::path> installation_candidates();

std::vector<LocalInstance> discover_local_instances();

// The canonical path of a ready installation, or the user-facing reason it is not one.
Result<fs::path> resolve_installation(std::string_view instance_path);

} // namespace tessary
