/*
 * Turns the text of a drop into local paths and a drag event into JSON for the page.
 * local_paths_from_uri_list cuts the list into lines and passes each to local_path_from_uri, which
 * checks scheme and host before percent_decode_path decodes the rest. A line that fails a check is
 * left out without an error, so the result can be shorter than the list.
 */
#include "app/desktop/drop_paths.hpp"

#include "common/json.hpp"
#include "common/lossless_path.hpp"

#include <algorithm>
#include <cctype>

namespace tessary {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // The casts matter because tolower is undefined for negative char values, which bytes
        // above 127 can be.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

std::optional<std::string> local_path_from_uri(std::string_view uri, std::string_view host_name) {
    constexpr std::string_view scheme = "file:";
    if (uri.size() < scheme.size() || !equal_ignoring_case(uri.substr(0, scheme.size()), scheme))
        return std::nullopt;
    std::string_view rest = uri.substr(scheme.size());
    // A query or fragment has no meaning for a local file; a sender escapes these characters.
    if (rest.find_first_of("?#") != std::string_view::npos)
        return std::nullopt;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos)
            return std::nullopt;
        std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !equal_ignoring_case(host, "localhost") &&
            !(!host_name.empty() && equal_ignoring_case(host, host_name)))
            return std::nullopt;
        // The slash stays, as it is the start of the absolute path.
        rest.remove_prefix(slash);
    }
    // Refuses relative forms such as "file:a".
    if (!rest.starts_with('/'))
        return std::nullopt;
    return percent_decode_path(rest);
}

std::vector<std::string> local_paths_from_uri_list(std::string_view uri_list,
                                                   std::string_view host_name) {
    std::vector<std::string> paths;
    while (!uri_list.empty()) {
        std::size_t end = uri_list.find('\n');
        // Without a final newline, end is npos and substr takes all that is left, so the last line
        // still counts.
        std::string_view line = uri_list.substr(0, end);
        uri_list.remove_prefix(end == std::string_view::npos ? uri_list.size() : end + 1);
        // Also removes the "\r" of CRLF line ends, which would otherwise become part of the file
        // name.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#')
            continue;
        if (auto path = local_path_from_uri(line, host_name))
            paths.push_back(std::move(*path));
    }
    return paths;
}

std::string drag_drop_event_json(std::string_view type, const std::vector<std::string>& paths) {
    Json event = Json::object();
    event["type"] = std::string(type);
    // A drop without usable paths still carries an empty "paths" array; other types have no such
    // key.
    if (type == "drop") {
        event["paths"] = Json::array();
        for (const auto& path : paths)
            event["paths"].push_back(lossless_path_text(path));
    }
    // ASCII output: the text is placed inside a script, where U+2028 and U+2029 are safe only
    // escaped.
    return event.dump(-1, ' ', true, Json::error_handler_t::replace);
}

} // namespace tessary
