#include "app/autostart.hpp"
#include "common/i18n.hpp"

#include <glib.h>

#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace tessary {

namespace {

constexpr const char* entry_group = "Desktop Entry";

// A key the session reads as a boolean; `fallback` when absent or not a boolean.
bool entry_flag(GKeyFile* entry, const char* key, bool fallback) {
    g_autoptr(GError) error = nullptr;
    const gboolean value = g_key_file_get_boolean(entry, entry_group, key, &error);
    return error ? fallback : value;
}

} // namespace

std::optional<fs::path> autostart_entry_path() {
    auto config = user_config_folder();
    if (!config)
        return std::nullopt;
    return *config / "autostart" / "org.tessary.Desktop.desktop";
}

std::string autostart_entry_text() {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tessary\n"
           "Comment=Imports photos and videos from cards and watched folders into your Tessary "
           "archive\n"
           "Exec=tessary-desktop --background\n"
           "TryExec=tessary-desktop\n"
           "Icon=org.tessary.Desktop\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<bool> starts_at_login() {
    auto file = autostart_entry_path();
    if (!file)
        return fail(_("Could not find this user's configuration folder."));
    auto text = read_settings_file(*file);
    if (!text)
        return fail(tr_format(_("Could not read {path}: {reason}"),
                              {{"path", path_text(*file)}, {"reason", text.error()}}));
    if (!*text)
        return false;
    g_autoptr(GKeyFile) entry = g_key_file_new();
    // An entry the session cannot read is one it does not run.
    if (!g_key_file_load_from_data(entry, (*text)->data(), (*text)->size(), G_KEY_FILE_NONE,
                                   nullptr) ||
        !g_key_file_has_group(entry, entry_group))
        return false;
    return !entry_flag(entry, "Hidden", false) &&
           entry_flag(entry, "X-GNOME-Autostart-enabled", true);
}

Result<void> set_starts_at_login(bool enabled) {
    auto file = autostart_entry_path();
    if (!file)
        return fail(_("Could not find this user's configuration folder."));
    if (!enabled) {
        // unlink refuses a folder in the entry's place, which then stays and is reported.
        if (::unlink(file->c_str()) != 0 && errno != ENOENT)
            return fail(tr_format(_("Could not stop Tessary from starting at login: {reason}"),
                                  {{"reason", system_error_text(errno)}}));
        return {};
    }
    // The autostart folder is the session's, shared with other programs: made like any
    // configuration folder, and only the entry is private.
    std::error_code error;
    fs::create_directories(file->parent_path(), error);
    if (error)
        return fail(tr_format(_("Could not make Tessary start at login: {reason}"),
                              {{"reason", error.message()}}));
    if (auto written =
            write_file_atomically(*file, autostart_entry_text(), 0600, LinkWrite::replace);
        !written)
        return fail(tr_format(_("Could not make Tessary start at login: {reason}"),
                              {{"reason", written.error()}}));
    return {};
}

} // namespace tessary
