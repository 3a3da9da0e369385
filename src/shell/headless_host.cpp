/*
 * Plays the part of a window system without showing anything: it keeps a map of windows by label
 * and logs one line for each operation that succeeds. create_window adds an entry and refuses a
 * label already in use, while the other operations go through record, which fails for an unknown
 * label. One lock covers both map and log.
 */
#include "shell/headless_host.hpp"

namespace tessary {

HeadlessWindowHost::HeadlessWindowHost(std::ostream& log) : log_(log) {}

bool HeadlessWindowHost::has_window(std::string_view label) {
    std::lock_guard guard(lock_);
    return windows_.contains(label);
}

Result<void> HeadlessWindowHost::create_window(const WindowSpec& spec) {
    std::lock_guard guard(lock_);
    if (windows_.contains(spec.label))
        return fail("a window labelled " + spec.label + " already exists");
    windows_.emplace(spec.label, spec);
    log_ << "window " << spec.label << " create " << spec.url << ' ' << spec.width << 'x'
         << spec.height << " min " << spec.min_width << 'x' << spec.min_height << std::endl;
    return {};
}

// Checks the label and logs under one hold of the lock; a failed operation leaves no line.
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
    // record has released the lock by now, so it is taken again to store the address.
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

} // namespace tessary
