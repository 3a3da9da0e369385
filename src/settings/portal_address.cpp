/*
 * Decides which texts count as a portal address and keeps one such address in desktop.env. Reading
 * and saving both go through normalize_portal_url, so a hand-edited line meets the same rule as
 * typed text. A valid TESSARY_SITE_URL outranks the file, so target_url can go on answering the
 * environment's address after a successful save_target_url.
 */
#include "settings/portal_address.hpp"
#include "common/i18n.hpp"

#include "common/env_file.hpp"
#include "common/text.hpp"
#include "settings/portal_addresses.hpp"
#include "settings/url.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

Result<std::string> normalize_portal_url(std::string_view text) {
    if (!is_valid_utf8(text))
        return fail(std::string(_(incomplete_address_text.data())));
    auto parsed = url::parse(trim_white_space(text));
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host)
        return fail(std::string(_(incomplete_address_text.data())));
    return parsed->href();
}

std::string stored_portal_address(std::string address) {
    std::size_t quotes = 0;
    // Counts quotes from the end only; those further in stay. A path /it's'' has two at the end
    // and becomes /it's%27%27.
    while (quotes < address.size() && address[address.size() - 1 - quotes] == '\'')
        ++quotes;
    address.resize(address.size() - quotes);
    for (std::size_t i = 0; i < quotes; ++i)
        address += "%27";
    return address;
}

std::optional<std::string> site_url_from_env_text(std::string_view text) {
    if (!is_valid_utf8(text))
        return std::nullopt;
    std::optional<std::string> found;
    // Returning false passes over a value that is no portal address, so a bad SITE_URL line does
    // not hide a valid one after it.
    find_env_value(text, "SITE_URL", [&](std::string_view value) {
        if (auto address = normalize_portal_url(value)) {
            found = std::move(*address);
            return true;
        }
        return false;
    });
    return found;
}

std::optional<std::string> read_site_url(const fs::path& file) {
    auto text = read_file(file);
    if (!text)
        return std::nullopt;
    return site_url_from_env_text(*text);
}

std::optional<fs::path> desktop_env_path() {
    auto config = user_config_folder();
    if (!config)
        return std::nullopt;
    return *config / "tessary" / "desktop.env";
}

std::optional<std::string> target_url() {
    // An invalid value here is no error; the saved address is used instead.
    if (const char* value = std::getenv("TESSARY_SITE_URL")) {
        if (auto address = normalize_portal_url(value))
            return *address;
    }
    auto file = desktop_env_path();
    if (!file)
        return std::nullopt;
    return read_site_url(*file);
}

Result<std::string> save_target_url(std::string_view url) {
    auto normalized = normalize_portal_url(url);
    if (!normalized)
        return normalized;
    // Saved, a password would sit in the file in the clear and show on every screen that shows
    // the address; the portal asks for it itself.
    if (auto parsed = url::parse(*normalized);
        parsed && (!parsed->username.empty() || !parsed->password.empty()))
        return fail(std::string(_(address_credentials_text.data())));
    // The move is the last use of normalized, so it has to stay after the credentials check that
    // parses it.
    const std::string address = stored_portal_address(std::move(*normalized));
    auto file = desktop_env_path();
    if (!file)
        return fail(_("Could not find this user's configuration folder."));
    std::error_code error;
    fs::create_directories(file->parent_path(), error);
    if (error)
        return fail(_("Could not save the address: ") + error.message());
    // The new text is the file's whole content, so any other line that stood in it is gone after a
    // save.
    if (auto written = write_file_atomically(*file, "SITE_URL=" + address + "\n"); !written)
        return fail(_("Could not save the address: ") + written.error());
    return address;
}

// The file goes first: if it cannot be removed, the function returns before touching the other
// addresses. When stat finds no file, unlink is skipped and the other addresses are still
// forgotten.
Result<void> forget_instance() {
    auto file = desktop_env_path();
    if (!file)
        return fail(_("Could not find this user's configuration folder."));
    struct stat info {};
    // unlink refuses folders, which is the described failure for a folder in the file's place.
    if (::stat(file->c_str(), &info) == 0 && ::unlink(file->c_str()) != 0)
        return fail(_("Could not forget this installation: ") + system_error_text(errno));
    // The other addresses belong to the forgotten portal.
    return forget_portal_addresses(_("Could not forget this installation: "));
}

} // namespace tessary
