/*
 * Carries a path that is not UTF-8 through text as an ASCII file URI and brings it back, while
 * other paths pass unchanged. lossless_path_text chooses the form by checking the bytes,
 * path_from_lossless_text recognises it by its prefix, and percent_decode_path undoes the escapes.
 */
#include "common/lossless_path.hpp"

#include "common/text.hpp"

namespace tessary {

namespace {

constexpr std::string_view file_scheme = "file://";

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Bytes a URI path may carry as they are (RFC 3986 unreserved characters and the separator).
bool is_plain_uri_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

} // namespace

std::string lossless_path_text(std::string_view path) {
    if (is_valid_utf8(path))
        return std::string(path);
    constexpr char digits[] = "0123456789ABCDEF";
    std::string text(file_scheme);
    // Unsigned, so that the shift below gives an index from 0 to 15 for high bytes too: 0xE9
    // becomes "%E9".
    for (unsigned char c : path) {
        if (is_plain_uri_byte(c)) {
            text += static_cast<char>(c);
        } else {
            text += '%';
            text += digits[c >> 4];
            text += digits[c & 0x0F];
        }
    }
    return text;
}

std::string path_from_lossless_text(std::string_view text) {
    if (!text.starts_with(file_scheme) || !text.substr(file_scheme.size()).starts_with('/'))
        return std::string(text);
    auto path = percent_decode_path(text.substr(file_scheme.size()));
    return path ? std::move(*path) : std::string(text);
}

std::optional<std::string> percent_decode_path(std::string_view encoded) {
    std::string path;
    path.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c != '%') {
            path += c;
            continue;
        }
        // Both digits must exist: "%4" at the end is refused, while in "a%41" the last digit sits
        // at index 3 of 4.
        if (i + 2 >= encoded.size())
            return std::nullopt;
        int high = hex_value(encoded[i + 1]);
        int low = hex_value(encoded[i + 2]);
        // Checked before combining, as -1 would otherwise blend into a wrong byte.
        if (high < 0 || low < 0)
            return std::nullopt;
        char byte = static_cast<char>(high * 16 + low);
        if (byte == '/' || byte == '\0')
            return std::nullopt;
        path += byte;
        i += 2;
    }
    return path;
}

} // namespace tessary
