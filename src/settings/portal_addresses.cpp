#include "settings/portal_addresses.hpp"
#include "common/i18n.hpp"

#include "common/env_file.hpp"
#include "common/text.hpp"
#include "settings/portal_address.hpp"
#include "settings/url.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace tessary {

namespace {

constexpr std::string_view address_key = "PORTAL_URL";

bool contains(const std::vector<std::string>& list, const std::string& address) {
    return std::ranges::find(list, address) != list.end();
}

// The address with its user name and password taken out, or nullopt when it has neither.
std::optional<std::string> without_credentials(const std::string& address) {
    auto parsed = url::parse(address);
    if (!parsed || (parsed->username.empty() && parsed->password.empty()))
        return std::nullopt;
    parsed->username.clear();
    parsed->password.clear();
    return parsed->href();
}

// The other addresses in the file, valid and distinct, without `primary`, at most four, into
// `list`; what could not be used is said in its warnings.
void read_other_addresses(const std::optional<std::string>& primary, PortalAddressList& list) {
    auto file = portal_addresses_path();
    if (!file)
        return;
    auto text = read_settings_file(*file);
    if (text && *text && !is_valid_utf8(**text))
        text = fail(_("it is not UTF-8 text"));
    if (!text) {
        list.warnings.push_back(
            tr_format(_("Could not read the other addresses in {file}: {reason}."),
                      {{"file", path_text(*file)}, {"reason", text.error()}}));
        return;
    }
    if (!*text)
        return;
    std::size_t others = 0;
    find_env_value(**text, address_key, [&](std::string_view value) {
        auto address = normalize_portal_url(value);
        if (!address || *address == primary || contains(list.addresses, *address))
            return false;
        if (auto bare = without_credentials(*address)) {
            std::string warning = tr_format(_("{address} was left out because it holds a user name "
                                              "and password; the portal asks for them itself."),
                                            {{"address", *bare}});
            if (!contains(list.warnings, warning))
                list.warnings.push_back(std::move(warning));
            return false;
        }
        list.addresses.push_back(std::move(*address));
        return ++others == max_other_portal_addresses;
    });
}

} // namespace

std::optional<fs::path> portal_addresses_path() {
    auto file = desktop_env_path();
    if (!file)
        return std::nullopt;
    return file->parent_path() / "desktop-addresses.env";
}

PortalAddressList read_portal_addresses() {
    const std::optional<std::string> primary = target_url();
    PortalAddressList list;
    if (primary)
        list.addresses.push_back(*primary);
    read_other_addresses(primary, list);
    return list;
}

std::vector<std::string> portal_addresses() {
    return read_portal_addresses().addresses;
}

Result<std::vector<std::string>> save_portal_addresses(const std::vector<std::string>& urls) {
    const std::optional<std::string> primary = target_url();
    std::vector<std::string> others;
    for (const std::string& url : urls) {
        auto normalized = normalize_portal_url(url);
        if (!normalized)
            return fail(std::string(trim_white_space(url)) + ": " + normalized.error());
        // Said without the text itself, which would show the password.
        if (without_credentials(*normalized))
            return fail(std::string(_(address_credentials_text.data())));
        std::string address = stored_portal_address(std::move(*normalized));
        if (address != primary && !contains(others, address))
            others.push_back(std::move(address));
    }
    if (others.size() > max_other_portal_addresses)
        return fail(_("Add at most four other addresses."));
    auto file = portal_addresses_path();
    if (!file)
        return fail(_("Could not find this user's configuration folder."));
    if (others.empty()) {
        if (auto removed = forget_portal_addresses(_("Could not save the addresses: ")); !removed)
            return fail(removed.error());
        return others;
    }
    std::error_code error;
    fs::create_directories(file->parent_path(), error);
    if (error)
        return fail(_("Could not save the addresses: ") + error.message());
    std::string content;
    for (const std::string& address : others)
        content += std::string(address_key) + "=" + address + "\n";
    if (auto written = write_file_atomically(*file, content, 0600, LinkWrite::replace); !written)
        return fail(_("Could not save the addresses: ") + written.error());
    return others;
}

Result<void> forget_portal_addresses(std::string_view failure) {
    auto file = portal_addresses_path();
    if (!file)
        return fail(_("Could not find this user's configuration folder."));
    if (::unlink(file->c_str()) != 0 && errno != ENOENT)
        return fail(std::string(failure) + system_error_text(errno));
    return {};
}

} // namespace tessary
