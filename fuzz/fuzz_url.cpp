// Fuzzes the URL parser with arbitrary bytes. Beyond not crashing, a parsed URL must serialise to
// printable ASCII, parse again to the same href (serialising is idempotent), and its host must
// come back unchanged from the host parser.
#include "settings/url.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& href) {
    std::fprintf(stderr, "%s\n  input: %.*s\n  href:  %s\n", what, static_cast<int>(input.size()),
                 input.data(), href.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto url = tessary::url::parse(input);
    if (!url) {
        return 0;
    }
    const std::string href = url->href();
    for (unsigned char c : href) {
        // Everything is percent-encoded except spaces inside an opaque path.
        if (c < 0x20 || c > 0x7E) {
            fail("href holds a byte the serialiser should have encoded", input, href);
        }
    }
    if (href.front() == ' ' || href.back() == ' ') {
        fail("href starts or ends with a space", input, href);
    }
    const auto again = tessary::url::parse(href);
    if (!again) {
        fail("href does not parse", input, href);
    }
    if (again->href() != href) {
        fail(("href changes when parsed again: " + again->href()).c_str(), input, href);
    }
    if (url->host && !url->host->empty()) {
        const auto host =
            tessary::url::parse_host(*url->host, tessary::url::is_special_scheme(url->scheme));
        if (host != url->host) {
            fail("host changes when parsed again", input, href);
        }
    }
    return 0;
}
