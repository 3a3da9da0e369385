/*
 * Opens a portal address in the single portal window through the host. The address is normalized
 * and parsed before any window is touched, then a lock covers the look-up and what follows it. A
 * missing window is created with the address in its spec; an existing one gets four host calls,
 * stopping at the first failure.
 */
#include "windows/portal_window.hpp"
#include "common/i18n.hpp"

#include "settings/portal_address.hpp"
#include "settings/url.hpp"

#include <mutex>

namespace tessary {

WindowSpec portal_window_spec(std::string url) {
    return WindowSpec{.label = std::string(portal_window_label),
                      .url = std::move(url),
                      .title = "Tessary",
                      .width = 1280,
                      .height = 860,
                      .min_width = 640,
                      .min_height = 480};
}

Result<Json> open_portal(std::string_view url, WindowHost& windows) {
    auto address = normalize_portal_url(url);
    if (!address)
        return fail(address.error());
    if (!url::parse(*address))
        return fail(_("The portal address is invalid."));

    // The look-up and the creation are separate host calls; without this lock two calls in
    // flight could both find no window and both create one.
    static std::mutex one_call_at_a_time;
    // Held until return, so a slow host call in one opening keeps the next one waiting.
    std::lock_guard guard(one_call_at_a_time);

    if (!windows.has_window(portal_window_label)) {
        if (auto created = windows.create_window(portal_window_spec(*address)); !created)
            return fail(_("Could not create the portal window: ") + created.error());
        return nullptr;
    }
    // A failure from here on returns early and undoes nothing: when focusing fails, the load,
    // restore and show requests have already succeeded.
    if (auto loaded = windows.load_url(portal_window_label, *address); !loaded)
        return fail(_("Could not open the portal: ") + loaded.error());
    if (auto restored = windows.restore(portal_window_label); !restored)
        return fail(_("Could not show the portal: ") + restored.error());
    if (auto shown = windows.show(portal_window_label); !shown)
        return fail(_("Could not show the portal: ") + shown.error());
    if (auto focused = windows.focus(portal_window_label); !focused)
        return fail(_("Could not focus the portal: ") + focused.error());
    return nullptr;
}

} // namespace tessary
