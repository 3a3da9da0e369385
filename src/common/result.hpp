// Failures are values: every operation that can fail for a reason the user should read returns
// Result<T>, whose error is one complete English sentence shown unchanged by the page.
#pragma once

#include <expected>
#include <string>

namespace tessary {

template <class T> using Result = std::expected<T, std::string>;

// Shorthand for `return fail("...")` inside functions returning Result<T>.
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

} // namespace tessary
