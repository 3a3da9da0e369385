// Dropped files as the page sees them: a text/uri-list (RFC 2483) turned into the full local paths
// it names, and the drag-and-drop event the shell hands to the page.
//
// Invariants: only file URIs of this machine (no host, "localhost" or this host's own name)
// become paths; every path is absolute, has no NUL byte and keeps the exact bytes the URI encodes
// (spaces, newlines and bytes that are not UTF-8 included); everything else is left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// The local path one URI names, or nullopt for anything that is not a local file URI.
std::optional<std::string> local_path_from_uri(std::string_view uri, std::string_view host_name);

// The local paths of a uri-list in list order; comments, blank lines and other URIs are skipped.
std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list,
                                                   std::string_view host_name);

// {"type":"<type>"} or, for "drop", {"type":"drop","paths":[...]}. Each path is in the form of
// lossless_path_text, so a path that is not UTF-8 arrives as its "file://" URI and nothing is lost.
std::string drag_drop_event_json(std::string_view type, const std::vector<std::string>& paths);

} // namespace tessary
