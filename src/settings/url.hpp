// WHATWG URL parsing of absolute addresses (no base URL) and their serialisation.
//
// Invariants: a parsed Url is always in canonical form: the scheme is lower case, the host is
// its serialised form (domain in ASCII, IPv4 dotted decimal, IPv6 bracketed and compressed, or an
// opaque host already percent-encoded), a default port is absent, every component holds only the
// characters the serialiser writes, so href() needs no further escaping and parse(href()) gives
// the same href again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::url {

struct Url {
    std::string scheme; // lower case, without ':'
    std::string username, password;
    std::optional<std::string> host;   // serialized host; nullopt when the URL has none
    std::optional<std::uint16_t> port; // nullopt for none/default
    // The serialised path: either "/seg/seg..." (possibly empty), or, when opaque_path is set,
    // the opaque text after "scheme:" (as in "mailto:a@b").
    std::string path;
    bool opaque_path = false;
    std::optional<std::string> query;    // without the leading '?'
    std::optional<std::string> fragment; // without the leading '#'

    std::string href() const;
};

// Parses `input` (UTF-8; invalid sequences read as U+FFFD) as an absolute URL with no base.
// nullopt on failure.
std::optional<Url> parse(std::string_view input);

// Parses a host the way the URL parser does for a special scheme (`special`) or an opaque host
// otherwise, and answers its serialisation; nullopt on failure.
std::optional<std::string> parse_host(std::string_view input, bool special = true);

// http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

} // namespace tessary::url
