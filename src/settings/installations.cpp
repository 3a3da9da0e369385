/*
 * Turns places where a Tessary installation may live into records for the page, and turns folder
 * text from the page into a checked path. Discovery gathers candidates from the environment, a
 * pointer file and fixed names under the home folder, resolves each to its canonical path, keeps
 * those that look like an installation and describes them from config/site.env. The way back trims
 * and expands the text, then applies the same folder test plus one for the database. Both ways
 * compare and return canonical paths, so two spellings of one folder lead to the same result.
 */
#include "settings/installations.hpp"
#include "common/i18n.hpp"

#include "common/env_file.hpp"
#include "common/text.hpp"
#include "settings/portal_address.hpp"

#include <cstdlib>
#include <set>

namespace tessary {

Json to_json(const LocalInstance& instance) {
    Json record = Json::object();
    record["path"] = instance.path;
    record["name"] = instance.name;
    // The key is written even without an address, as null.
    record["siteUrl"] = instance.site_url ? Json(*instance.site_url) : Json(nullptr);
    record["configured"] = instance.configured;
    record["localOnly"] = instance.local_only;
    return record;
}

Result<std::string> validate_field(std::string_view value, std::string_view label) {
    std::string_view trimmed = trim_white_space(value);
    if (trimmed.empty())
        return fail(tr_format(_("{field} is required."), {{"field", label}}));
    // The length 4 is passed because the literal begins with NUL: a view built from the pointer
    // alone would be empty and the search would match nothing.
    if (trimmed.find_first_of(std::string_view("\0\r\n=", 4)) != std::string_view::npos)
        return fail(tr_format(_("{field} contains an unsupported character."), {{"field", label}}));
    return std::string(trimmed);
}

Result<fs::path> home_folder() {
    if (auto home = user_home_folder())
        return *home;
    return fail(_("Could not find this user's home folder."));
}

Result<fs::path> expand_installation_path(std::string_view text) {
    auto value = validate_field(text, _("Installation folder"));
    if (!value)
        return fail(value.error());
    // Only a leading "~/" is expanded; "~" alone or "~name/x" stays as typed.
    if (value->size() > 1 && value->starts_with("~/")) {
        auto home = home_folder();
        if (!home)
            return home;
        return *home / value->substr(2);
    }
    return fs::path(*value);
}

bool is_installation(const fs::path& folder) {
    return is_file(folder / "bin/tessary") && is_folder(folder / "scripts");
}

bool read_env_flag(const fs::path& file, std::string_view key) {
    auto text = read_file(file);
    if (!text || !is_valid_utf8(*text))
        return false;
    return find_env_value(*text, key, [](std::string_view value) {
        return value == "true" || value == "yes" || value == "1";
    });
}

namespace {

// An environment variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

std::optional<fs::path> default_installation_folder(const std::optional<std::string>& tessary_home,
                                                    const std::optional<fs::path>& home) {
    if (tessary_home && !tessary_home->empty())
        return fs::path(*tessary_home);
    if (!home)
        return std::nullopt;
    if (auto pointer = read_file(*home / ".config/tessary/home");
        pointer && is_valid_utf8(*pointer)) {
        // Trimming drops a final newline, which would otherwise become part of the path. A blank
        // file falls through to ~/tessary.
        std::string_view folder = trim_white_space(*pointer);
        if (!folder.empty())
            return fs::path(folder);
    }
    return *home / "tessary";
}

std::string folder_name(const fs::path& canonical) {
    std::string name = canonical.filename().native();
    // The root folder has an empty filename, so it takes the fallback name too.
    if (name.empty() || !is_valid_utf8(name))
        return "Tessary";
    return name;
}

LocalInstance describe_installation(const fs::path& canonical) {
    LocalInstance instance;
    instance.path = path_text(canonical);
    instance.name = folder_name(canonical);
    const fs::path site_env = canonical / "config/site.env";
    instance.site_url = read_site_url(site_env);
    // A valid SITE_URL settles it and LOCAL_MODE is not read. Without one, LOCAL_MODE=yes sets
    // both flags, and anything else leaves both false.
    if (instance.site_url) {
        instance.configured = true;
    } else {
        bool local_mode = read_env_flag(site_env, "LOCAL_MODE");
        instance.configured = local_mode;
        instance.local_only = local_mode;
    }
    return instance;
}

} // namespace

std::vector<fs::path> installation_candidates() {
    std::vector<fs::path> candidates;
    const auto tessary_home = unicode_env("TESSARY_HOME");
    const auto home = user_home_folder();
    if (tessary_home)
        candidates.emplace_back(*tessary_home);
    // A non-empty TESSARY_HOME comes back from this call as well, so it stands in the list twice;
    // discover_local_instances drops the repeat.
    if (auto folder = default_installation_folder(tessary_home, home))
        candidates.push_back(*folder);
    if (home) {
        for (const char* relative : {"tessary", "Tessary", "tessary-core", "Documents/Tessary",
                                     "Documents/TessaryMe", "Documents/tessary-core"})
            candidates.push_back(*home / relative);
    }
    return candidates;
}

std::vector<LocalInstance> discover_local_instances() {
    std::vector<LocalInstance> found;
    std::set<fs::path> listed;
    for (const auto& candidate : installation_candidates()) {
        auto canonical = canonical_path(candidate);
        // The insert comes last so that only real installations enter the set; its second member
        // is false when an earlier candidate, perhaps through a link, led to the same folder.
        if (!canonical || !is_installation(*canonical) || !listed.insert(*canonical).second)
            continue;
        found.push_back(describe_installation(*canonical));
    }
    return found;
}

Result<fs::path> resolve_installation(std::string_view instance_path) {
    auto folder = expand_installation_path(instance_path);
    if (!folder)
        return folder;
    auto canonical = canonical_path(*folder);
    if (!canonical)
        return fail(_("Could not find this Tessary installation."));
    // Stricter than discovery, which does not look for the database: a listed installation can
    // still be refused here.
    if (!is_installation(*canonical) || !is_file(*canonical / "local/db/tessary.sqlite"))
        return fail(_("This Tessary installation is not ready yet."));
    return *canonical;
}

} // namespace tessary
