// The portal window command: shows a portal address in the one window labelled "portal",
// creating it at its initial size or reusing it (load, restore, show, focus, in that order).
// Runs on a worker thread; every window operation goes through the WindowHost, which carries it
// to the UI thread. Calls take turns, so two calls never both create the window.
#pragma once

#include "commands/window_host.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <string_view>

namespace tessary {

inline constexpr std::string_view portal_window_label = "portal";

// The properties of a newly created portal window for `url`.
WindowSpec portal_window_spec(std::string url);

// Answers null on success, or one of the fixed sentences on failure.
Result<Json> open_portal(std::string_view url, WindowHost& windows);

} // namespace tessary
