/*
 * Plays the part of a window system by keeping a map from label to WindowSpec and logging what
 * would have happened. A window has to be created before load_url, restore, show or focus, since
 * these go through record(), which refuses an unknown label. One mutex guards both the map and the
 * stream, so lines logged from different threads do not mix.
 */
#include "app/headless/headless_host.hpp"
#include "common/i18n.hpp"

#include "common/json.hpp"

namespace tessary {

// Only a reference is kept, so the stream must outlive the host.
HeadlessWindowHost::HeadlessWindowHost(std::ostream& log) : log_(log) {}

bool HeadlessWindowHost::has_window(std::string_view label) {
    std::lock_guard guard(lock_);
    return windows_.contains(label);
}

Result<void> HeadlessWindowHost::create_window(const WindowSpec& properties) {
    std::lock_guard guard(lock_);
    // Without this check emplace would silently keep the old window while the log reported a new
    // one.
    if (windows_.contains(properties.label))
        return fail("a window labelled " + properties.label + " already exists");
    windows_.emplace(properties.label, properties);
    log_ << "window " << properties.label << " create " << properties.url << ' ' << properties.width
         << 'x' << properties.height << " min " << properties.min_width << 'x'
         << properties.min_height << std::endl;
    return {};
}

// Takes the lock itself, so a caller must not hold it: std::mutex is not recursive and would
// deadlock.
Result<void> HeadlessWindowHost::record(std::string_view label, std::string_view operation) {
    std::lock_guard guard(lock_);
    if (!windows_.contains(label))
        return fail("no window labelled " + std::string(label));
    log_ << "window " << label << ' ' << operation << std::endl;
    return {};
}

Result<void> HeadlessWindowHost::load_url(std::string_view label, std::string_view url) {
    if (auto done = record(label, "navigate " + std::string(url)); !done)
        return done;
    std::lock_guard guard(lock_);
    windows_.find(label)->second.url = url;
    return {};
}

Result<void> HeadlessWindowHost::restore(std::string_view label) {
    return record(label, "restore");
}
Result<void> HeadlessWindowHost::show(std::string_view label) {
    return record(label, "show");
}
Result<void> HeadlessWindowHost::focus(std::string_view label) {
    return record(label, "focus");
}
Result<void> HeadlessWindowHost::allow_certificate(std::string_view host, std::string_view) {
    std::lock_guard guard(lock_);
    log_ << "certificate allow " << host << std::endl;
    return {};
}

Result<void> HeadlessWindowHost::notify(std::string_view title, std::string_view body) {
    const Json notification{{"title", title}, {"body", body}};
    std::lock_guard guard(lock_);
    // An indent of -1 and JSON escaping keep a title or body with line breaks on one line. The
    // replace handler puts U+FFFD for invalid UTF-8, where the default handler would throw.
    log_ << "notify " << notification.dump(-1, ' ', false, Json::error_handler_t::replace)
         << std::endl;
    return {};
}

Result<std::optional<std::string>> HeadlessWindowHost::choose_folder(std::string_view) {
    return fail(_("Choosing a folder needs the desktop application."));
}

Result<void> HeadlessWindowHost::close_all_windows() {
    std::lock_guard guard(lock_);
    for (const auto& [label, window] : windows_)
        log_ << "window " << label << " close" << std::endl;
    windows_.clear();
    return {};
}

} // namespace tessary
