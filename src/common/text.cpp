/*
 * Implements strict UTF-8 decoding and builds validation, lossy repair, trimming and splitting on
 * it. The other routines step through the text with decode_utf8, which moves the position only on
 * success, so after a failure each caller still knows where the bad bytes start and picks its own
 * way on: reject, replace or skip. Trimming and splitting return views into the caller's text,
 * which must outlive them.
 */
#include "common/text.hpp"

namespace tessary {

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
    if (pos >= text.size())
        return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length;
    char32_t value;
    // Smallest code point that needs this many bytes. The check after the loop uses it to refuse
    // overlong forms: C0 80 decodes to 0, below 0x80.
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - pos < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        // Each continuation byte adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    pos += length;
    return value;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!decode_utf8(text, pos))
            return false;
    }
    return true;
}

namespace {

// Length of the maximal subpart of an ill-formed sequence at `pos`: the lead byte and the
// continuation bytes that could still have begun a valid sequence (at least one byte).
std::size_t ill_formed_length(std::string_view bytes, std::size_t pos) {
    auto lead = static_cast<unsigned char>(bytes[pos]);
    std::size_t length = 0;
    // Allowed range of the second byte. It is narrower after E0, ED, F0 and F4, which excludes
    // overlong forms, surrogates and values above 0x10FFFF. So ED A0 80 stops after one byte and
    // yields three replacements, while a truncated F0 9F 98 is taken whole and yields one.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    std::size_t taken = 1;
    while (taken < length && pos + taken < bytes.size()) {
        auto next = static_cast<unsigned char>(bytes[pos + taken]);
        if (next < low || next > high)
            break;
        // Only the second byte has a lead-dependent range.
        low = 0x80, high = 0xBF;
        ++taken;
    }
    return taken;
}

} // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string result;
    result.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t start = pos;
        if (decode_utf8(bytes, pos)) {
            result.append(bytes.substr(start, pos - start));
            continue;
        }
        pos = start + ill_formed_length(bytes, start);
        result.append("\xEF\xBF\xBD");
    }
    return result;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

// Length of the White_Space character that starts at `pos`, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
    std::size_t next = pos;
    auto c = decode_utf8(text, next);
    return c && is_white_space(*c) ? next - pos : 0;
}

// Length of the White_Space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
    // Tries ever longer endings until one decodes exactly up to `end`. Three bytes suffice, as the
    // highest White_Space character, U+3000, takes three.
    for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
        std::size_t pos = end - length;
        std::size_t next = pos;
        auto c = decode_utf8(text, next);
        if (c && next == end)
            return is_white_space(*c) ? length : 0;
    }
    return 0;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    // Stops at the end of the text too, where decoding fails and the length is 0.
    while (std::size_t n = white_space_at(text, begin))
        begin += n;
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t n = white_space_before(text, end);
        if (n == 0)
            break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t pos = 0;
    // npos means that no token is open.
    std::size_t token_start = std::string_view::npos;
    while (pos < text.size()) {
        if (std::size_t n = white_space_at(text, pos)) {
            if (token_start != std::string_view::npos)
                tokens.push_back(text.substr(token_start, pos - token_start));
            token_start = std::string_view::npos;
            pos += n;
            continue;
        }
        if (token_start == std::string_view::npos)
            token_start = pos;
        std::size_t next = pos;
        // An undecodable byte stays part of the token, and stepping over it keeps the loop
        // advancing.
        pos = decode_utf8(text, next) ? next : pos + 1;
    }
    if (token_start != std::string_view::npos)
        tokens.push_back(text.substr(token_start));
    return tokens;
}

} // namespace tessary
