/*
 * Scans the text line by line without copying it: the values given to visit are views into the
 * caller's text and live no longer than it does.
 */
#include "common/env_file.hpp"

#include "common/text.hpp"

#include <string>

namespace tessary {

std::string_view clean_env_value(std::string_view raw) {
    std::string_view value = trim_white_space(raw);
    // The order matters: "'a'" becomes a, while '"a"' keeps its double quotes.
    for (char quote : {'"', '\''}) {
        while (!value.empty() && value.front() == quote)
            value.remove_prefix(1);
        while (!value.empty() && value.back() == quote)
            value.remove_suffix(1);
    }
    return value;
}

bool find_env_value(std::string_view text, std::string_view key,
                    const std::function<bool(std::string_view value)>& visit) {
    const std::string prefix = std::string(key) + "=";
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        line = trim_white_space(line);
        // The prefix includes the equals sign, so KEY does not match "KEY_2=x" or "KEY =x".
        if (line.starts_with(prefix) && visit(clean_env_value(line.substr(prefix.size()))))
            return true;
    }
    return false;
}

} // namespace tessary
