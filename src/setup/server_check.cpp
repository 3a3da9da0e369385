/*
 * Answers two questions for guided setup: can this machine log in to the home server over SSH, and
 * which apps in an installation's store are marked as recommended. The SSH check stops at the
 * first bad field and starts a process only once host and user have both passed their character
 * checks. The app listing is lenient instead: an entry whose manifest cannot be used is left out
 * and the rest are still answered. Neither keeps state between calls.
 */
#include "setup/server_check.hpp"
#include "common/i18n.hpp"

#include "common/folder_entries.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "settings/installations.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tessary {
namespace {

// Plain ranges keep the test independent of the locale and well defined for negative char values,
// so the bytes of a non-ASCII letter are refused.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Only the listed characters, and no leading "-": a value that starts with one would be read by
// the SSH client as an option (for example "-F/path" names a configuration file).
bool only_allowed(std::string_view value, std::string_view extra) {
    // Both callers list "-" among their extra characters, so this test alone refuses it in front:
    // "my-host" passes, "-my-host" does not.
    if (value.starts_with('-'))
        return false;
    return std::ranges::all_of(value, [&](char c) {
        return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos;
    });
}

// The entries of a folder in listing order; empty when it cannot be listed.
std::vector<std::string> list_folder(const fs::path& folder) {
    std::vector<std::string> names;
    auto listing = FolderEntries::open(folder);
    if (!listing)
        return names;
    while (const char* name = listing->next())
        names.emplace_back(name);
    return names;
}

} // namespace

Result<void> check_server_connection(std::string_view server_host, std::string_view server_user) {
    auto host = validate_field(server_host, _("Home server address"));
    if (!host)
        return fail(host.error());
    // The ":" lets an IPv6 address through.
    if (!only_allowed(*host, "_.:-"))
        return fail(_("Home server address can only contain letters, numbers and _.:-  (no @, "
                      "spaces, or user@host -- just the host or IP; the SSH user goes in its own "
                      "field)"));
    auto user = validate_field(server_user, _("Home server user"));
    if (!user)
        return fail(user.error());
    if (!only_allowed(*user, "_./:@%+=,~-"))
        return fail(_("Home server user can only contain letters, numbers and ./:@%+=,~-"));
    // The host cannot contain "@", so the last "@" here is the separator even when the user holds
    // one, as in "me@corp" + "@" + "nas".
    const std::string target = *user + "@" + *host;
    // BatchMode makes ssh fail where it would otherwise wait for a password nobody can type. Only
    // the exit code matters, so neither stream is kept.
    auto output =
        run_process({.program = "ssh",
                     .args = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=5", target, "true"},
                     .out_limit = 0,
                     .err_limit = 0});
    // This means ssh itself could not be run; a login that failed shows up as a non-zero exit code
    // below.
    if (!output)
        return fail(tr_format(_("Could not run ssh: {reason}"), {{"reason", output.error()}}));
    if (output->exit_code != 0)
        return fail(tr_format(
            _("Could not reach {target} over SSH. Make sure the server is on, {host} is still its "
              "real address, and your key is authorized (from a terminal: ssh-copy-id {target}). "
              "You can finish setup anyway and fix this later -- it won't stop the install, but "
              "the portal won't be reachable until it's resolved."),
            {{"target", target}, {"host", *host}}));
    return {};
}

Result<Json> recommended_apps(std::string_view instance_path) {
    auto folder = expand_installation_path(instance_path);
    if (!folder)
        return fail(folder.error());
    std::vector<Json> apps;
    // A store folder that is missing or cannot be listed yields no names, so the answer is an
    // empty array and not an error.
    for (const std::string& entry : list_folder(*folder / "apps/store")) {
        auto text = read_file(*folder / "apps/store" / entry / "manifest.json");
        if (!text)
            continue;
        // The parser refuses text that is not UTF-8.
        Json manifest = Json::parse(*text, nullptr, false);
        // With exceptions turned off, a failed parse gives a discarded value, which is not an
        // object and is skipped here too.
        if (!manifest.is_object())
            continue;
        // A missing key reads as null, so the type checks below treat it like a key of the wrong
        // type.
        auto field = [&](const char* key) {
            auto found = manifest.find(key);
            return found == manifest.end() ? Json() : *found;
        };
        Json recommended = field("recommended");
        Json slug = field("slug");
        Json name = field("name");
        Json description = field("description");
        // The type is tested before get<bool>(), which would throw on anything else. A manifest
        // with "recommended": 1 is skipped.
        if (!recommended.is_boolean() || !recommended.get<bool>() || !slug.is_string() ||
            !name.is_string())
            continue;
        Json app = Json::object();
        app["slug"] = slug;
        app["name"] = name;
        app["description"] = description.is_string() ? description : Json("");
        apps.push_back(std::move(app));
    }
    // std::string compares bytes as unsigned values, which is UTF-8 byte order.
    std::ranges::stable_sort(apps, {},
                             [](const Json& app) { return app["slug"].get<std::string>(); });
    return Json(apps);
}

} // namespace tessary
