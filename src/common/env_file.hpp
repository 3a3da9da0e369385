// Environment-style text files (desktop.env, an installation's config/site.env): UTF-8, lines at
// line feeds with a carriage return before it dropped, each line trimmed, a key matched as `KEY=`
// at the start of the trimmed line, the value trimmed and stripped of surrounding double and then
// single quotes. There is no comment syntax.
#pragma once

#include <functional>
#include <string_view>

namespace tessary {

// Calls `visit` with the cleaned value of every line that carries `key`, in file order, until it
// returns true. Returns whether some call returned true. `text` must be valid UTF-8.
bool find_env_value(std::string_view text, std::string_view key,
                    const std::function<bool(std::string_view value)>& visit);

// Trims the value, then removes every double quote from both ends, then every single quote.
std::string_view clean_env_value(std::string_view raw);

} // namespace tessary
