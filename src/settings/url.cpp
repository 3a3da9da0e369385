// WHATWG basic URL parser (absolute input, no base, no state override) and URL serialiser.
//
// Invariants: the input is decoded once into code points (invalid UTF-8 becomes U+FFFD), then a
// single left-to-right state machine runs over it; the only backtracking is the authority state
// handing its buffer to the host state, so parsing is linear in the input. Every component is
// written already percent-encoded, and the path is kept in its serialised "/seg/seg" form, which
// is unambiguous because a segment never contains '/'.
#include "settings/url.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace tessary::url {
namespace {

constexpr char32_t kEof = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

bool is_ascii_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char32_t ascii_lower(char32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
unsigned hex_value(char32_t c) {
    if (is_ascii_digit(c)) {
        return c - '0';
    }
    return ascii_lower(c) - 'a' + 10;
}

// ---- UTF-8 --------------------------------------------------------------------------------

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        append_utf8(out, c);
    }
    return out;
}

// The Encoding Standard's UTF-8 decoder: each maximal invalid subsequence becomes one U+FFFD,
// and a byte that breaks a sequence is read again as the start of the next one.
std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i++]);
        if (lead < 0x80) {
            out.push_back(lead);
            continue;
        }
        int needed = 0;
        char32_t cp = 0;
        unsigned char lower = 0x80, upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
            cp = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            lower = lead == 0xE0 ? 0xA0 : 0x80;
            upper = lead == 0xED ? 0x9F : 0xBF;
            needed = 2;
            cp = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            lower = lead == 0xF0 ? 0x90 : 0x80;
            upper = lead == 0xF4 ? 0x8F : 0xBF;
            needed = 3;
            cp = lead & 0x07;
        } else {
            out.push_back(kReplacement);
            continue;
        }
        bool complete = true;
        for (int k = 0; k < needed; ++k) {
            const auto next = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
            if (i >= bytes.size() || next < lower || next > upper) {
                complete = false;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
            cp = (cp << 6) | (next & 0x3F);
            ++i;
        }
        out.push_back(complete ? cp : kReplacement);
    }
    return out;
}

// ---- Percent-encoding ------------------------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

constexpr bool in_encode_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) {
        return true;
    }
    const bool query = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    const bool path = query || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
    switch (set) {
    case EncodeSet::c0_control:
        return false;
    case EncodeSet::fragment:
        return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::query:
        return query;
    case EncodeSet::special_query:
        return query || b == '\'';
    case EncodeSet::path:
        return path;
    case EncodeSet::userinfo:
        return path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
               (b >= '[' && b <= '^') || b == '|';
    }
    return true;
}

// One table per set, so encoding is a lookup per byte.
constexpr auto kEncodeTables = [] {
    std::array<std::array<bool, 256>, 6> tables{};
    for (int set = 0; set < 6; ++set) {
        for (int b = 0; b < 256; ++b) {
            tables[set][b] = in_encode_set(static_cast<unsigned char>(b), EncodeSet(set));
        }
    }
    return tables;
}();

void append_encoded_byte(std::string& out, unsigned char b, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (kEncodeTables[static_cast<int>(set)][b]) {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    } else {
        out.push_back(static_cast<char>(b));
    }
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
    if (c < 0x80) {
        append_encoded_byte(out, static_cast<unsigned char>(c), set);
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    for (char b : bytes) {
        append_encoded_byte(out, static_cast<unsigned char>(b), set);
    }
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) &&
            is_ascii_hex(input[i + 2])) {
            out.push_back(
                static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

// ---- Hosts -----------------------------------------------------------------------------------

bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

struct IdnaDeleter {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The UTS #46 processor with the options URLs use; immutable once opened, so one serves all
// threads. nullptr only if ICU cannot load its data.
const UIDNA* uts46() {
    static const std::unique_ptr<UIDNA, IdnaDeleter> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        return std::unique_ptr<UIDNA, IdnaDeleter>(U_SUCCESS(status) ? opened : nullptr);
    }();
    return idna.get();
}

// UTS #46 mapping and normalisation, the first step of ICU's IDNA processing.
const UNormalizer2* uts46_mapping() {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* mapping = unorm2_getInstance(nullptr, "uts46", UNORM2_COMPOSE, &status);
    return U_SUCCESS(status) ? mapping : nullptr;
}

// One ICU conversion of a whole name to ASCII or to Unicode. CheckHyphens and VerifyDnsLength
// are off for URLs, so the errors those checks (and empty labels) raise do not count.
std::optional<std::u16string> idna_convert(const UIDNA* idna, std::u16string_view name,
                                           bool to_ascii) {
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::u16string out(name.size() * 4 + 64, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const auto convert = to_ascii ? uidna_nameToASCII : uidna_nameToUnicode;
        const int32_t length =
            convert(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                    static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length), u'\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
            return std::nullopt;
        }
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

bool has_right_to_left(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        UChar32 c = 0;
        U16_NEXT(text.data(), i, text.size(), c);
        const auto direction = u_charDirection(c);
        if (direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC ||
            direction == U_ARABIC_NUMBER) {
            return true;
        }
    }
    return false;
}

// ICU rewrites its output for every label it converts, so one call costs time quadratic in the
// number of labels. A name with many labels is therefore mapped first (which is what ICU does
// first too) and converted a few labels at a time. Only the bidi rule looks past a label: it
// applies to every label once any label is right-to-left, so in that case each group carries a
// right-to-left label of its own, whose ASCII form is then cut off again.
constexpr std::size_t kLabelsPerCall = 32;

std::optional<std::u16string> to_ascii_in_groups(const UIDNA* idna, std::u16string_view mapped) {
    std::vector<std::u16string_view> groups;
    for (std::size_t start = 0, labels = 0, i = 0;; ++i) {
        if (i == mapped.size() || (mapped[i] == u'.' && ++labels == kLabelsPerCall)) {
            groups.push_back(mapped.substr(start, i - start));
            if (i == mapped.size()) {
                break;
            }
            start = i + 1;
            labels = 0;
        }
    }
    bool bidi = false;
    for (const auto group : groups) {
        const auto unicode = idna_convert(idna, group, false);
        if (!unicode) {
            return std::nullopt;
        }
        bidi = bidi || has_right_to_left(*unicode);
    }
    constexpr std::u16string_view kRtlLabel = u".\u05D0", kRtlLabelAscii = u".xn--4db";
    std::u16string out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        std::u16string text(groups[i]);
        if (bidi) {
            text += kRtlLabel;
        }
        auto ascii = idna_convert(idna, text, true);
        if (!ascii || (bidi && !ascii->ends_with(kRtlLabelAscii))) {
            return std::nullopt;
        }
        if (bidi) {
            ascii->resize(ascii->size() - kRtlLabelAscii.size());
        }
        if (i != 0) {
            out.push_back(u'.');
        }
        out += *ascii;
    }
    return out;
}

// Whether a lower-case ASCII name has an "xn--" label whose Punycode decodes to nothing or to
// ASCII alone, which UTS #46 refuses from Unicode 15.1 on (such a label never needed encoding).
// Punycode inserts only code points from U+0080 up, so these are exactly the labels with no
// encoded part after their last hyphen.
bool has_label_encoding_no_unicode(std::string_view name) {
    while (true) {
        const auto dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.starts_with("xn--")) {
            const std::string_view punycode = label.substr(4);
            const auto hyphen = punycode.rfind('-');
            if (hyphen == std::string_view::npos ? punycode.empty()
                                                 : hyphen + 1 == punycode.size()) {
                return true;
            }
        }
        if (dot == std::string_view::npos) {
            return false;
        }
        name.remove_prefix(dot + 1);
    }
}

// Domain to ASCII with beStrict false: UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules
// and VerifyDnsLength off, CheckBidi and CheckJoiners on, nontransitional.
std::optional<std::string> domain_to_ascii(std::u32string_view domain) {
    // An all-ASCII name is only lower-cased: its other "xn--" labels are taken as written, not
    // decoded and validated again, which is what the web-platform-tests expect.
    if (std::all_of(domain.begin(), domain.end(), [](char32_t c) { return c < 0x80; })) {
        std::string lower;
        lower.reserve(domain.size());
        for (char32_t c : domain) {
            lower.push_back(static_cast<char>(ascii_lower(c)));
        }
        if (has_label_encoding_no_unicode(lower)) {
            return std::nullopt;
        }
        return lower;
    }
    const UIDNA* idna = uts46();
    const UNormalizer2* mapping = uts46_mapping();
    if (idna == nullptr || mapping == nullptr) {
        return std::nullopt;
    }
    std::u16string name;
    name.reserve(domain.size());
    for (char32_t c : domain) {
        if (c < 0x10000) {
            name.push_back(static_cast<char16_t>(c));
        } else {
            name.push_back(static_cast<char16_t>(0xD7C0 + (c >> 10)));
            name.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    std::u16string mapped(name.size() * 2 + 16, u'\0');
    int32_t length = unorm2_normalize(mapping, name.data(), static_cast<int32_t>(name.size()),
                                      mapped.data(), static_cast<int32_t>(mapped.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        mapped.assign(static_cast<std::size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = unorm2_normalize(mapping, name.data(), static_cast<int32_t>(name.size()),
                                  mapped.data(), static_cast<int32_t>(mapped.size()), &status);
    }
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    mapped.resize(static_cast<std::size_t>(length));
    const bool many_labels =
        static_cast<std::size_t>(std::count(mapped.begin(), mapped.end(), u'.')) >= kLabelsPerCall;
    // A name of ordinary length goes to ICU as it is.
    const auto ascii =
        many_labels ? to_ascii_in_groups(idna, mapped) : idna_convert(idna, name, true);
    if (!ascii || ascii->empty()) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(ascii->size());
    for (char16_t unit : *ascii) {
        // ToASCII answers ASCII; anything else would be a label ICU could not convert.
        if (unit >= 0x80) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(unit));
    }
    if (has_label_encoding_no_unicode(out)) {
        return std::nullopt;
    }
    return out;
}

// An IPv4 number in decimal, octal ("0" prefix) or hex ("0x" prefix). Values are capped just
// above 2^32: anything that large fails the address checks whatever its exact value.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    constexpr std::uint64_t kCap = (std::uint64_t{1} << 32) + 1;
    std::uint64_t value = 0;
    for (char c : input) {
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex(c)) {
            digit = hex_value(c);
        } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = std::min(value * radix + digit, kCap);
    }
    return value;
}

bool ends_in_a_number(std::string_view domain) {
    if (domain.empty()) {
        return false;
    }
    if (domain.back() == '.') {
        domain.remove_suffix(1);
    }
    const auto dot = domain.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
    if (!input.empty() && input.back() == '.') {
        input.remove_suffix(1);
    }
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = input.find('.', start);
        const auto part = input.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (count == 4) {
            return std::nullopt;
        }
        const auto number = parse_ipv4_number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers[count++] = *number;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
    if (numbers[count - 1] >= limit) {
        return std::nullopt;
    }
    std::uint64_t address = numbers[count - 1];
    for (std::size_t i = 0; i + 1 < count; ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) {
            out.push_back('.');
        }
    }
    return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::u32string_view input) {
    Ipv6 address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return std::nullopt;
        }
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) {
            return std::nullopt;
        }
        if (at(p) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && is_ascii_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) {
                return std::nullopt;
            }
            p -= length;
            if (piece > 6) {
                return std::nullopt;
            }
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(p))) {
                    return std::nullopt;
                }
                while (is_ascii_digit(at(p))) {
                    const unsigned number = at(p) - '0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == kEof) {
                return std::nullopt;
            }
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // Compress the first longest run of two or more zero pieces.
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) {
            continue;
        }
        ignore0 = false;
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (address[i] >> shift) & 0xF;
            if (digit == 0 && leading && shift != 0) {
                continue;
            }
            leading = false;
            out.push_back(kHex[digit]);
        }
        if (i != 7) {
            out.push_back(':');
        }
    }
    out.push_back(']');
    return out;
}

std::optional<std::string> parse_host_code_points(std::u32string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) {
            return std::nullopt;
        }
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        return serialize_ipv6(*address);
    }
    if (opaque) {
        std::string out;
        out.reserve(input.size());
        for (char32_t c : input) {
            if (is_forbidden_host_code_point(c)) {
                return std::nullopt;
            }
            percent_encode(out, c, EncodeSet::c0_control);
        }
        return out;
    }
    // Percent-decoded bytes that are not UTF-8 become U+FFFD, which IDNA then refuses.
    const std::u32string domain = decode_utf8(percent_decode(to_utf8(input)));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) {
        return std::nullopt;
    }
    for (char c : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    if (ends_in_a_number(*ascii)) {
        const auto address = parse_ipv4(*ascii);
        if (!address) {
            return std::nullopt;
        }
        return serialize_ipv4(*address);
    }
    return ascii;
}

// ---- Paths -----------------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
    return s.size() == 2 && is_ascii_alpha(s[0]) &&
           (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool equals_ignore_case(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != static_cast<char32_t>(lower_b[i])) {
            return false;
        }
    }
    return true;
}

bool is_single_dot_segment(std::string_view s) {
    return s == "." || equals_ignore_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
           equals_ignore_case(s, "%2e%2e");
}

void shorten_path(Url& url) {
    if (url.path.empty()) {
        return;
    }
    const auto last = url.path.rfind('/');
    if (url.scheme == "file" && last == 0 &&
        is_windows_drive_letter(std::string_view(url.path).substr(1), true)) {
        return;
    }
    url.path.erase(last);
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

bool is_c0_control_or_space(char32_t c) {
    return c <= 0x20;
}

enum class State {
    scheme_start,
    scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// The input as the state machine reads it: leading and trailing C0 controls and spaces removed,
// then every tab and newline.
std::u32string preprocess(std::string_view input) {
    const std::u32string decoded = decode_utf8(input);
    std::size_t begin = 0, end = decoded.size();
    while (begin < end && is_c0_control_or_space(decoded[begin]))
        ++begin;
    while (end > begin && is_c0_control_or_space(decoded[end - 1]))
        --end;
    std::u32string in;
    in.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        const char32_t c = decoded[i];
        if (c != '\t' && c != '\n' && c != '\r')
            in.push_back(c);
    }
    return in;
}

// The basic URL parser without a base URL or state override. Each step reads the code point at
// `p` (kEof past the end) in the current state; a step may move `p` back to read a code point
// again in the next state, or skip one it has consumed. A step answering false fails the parse.
class Parser {
  public:
    explicit Parser(std::u32string input)
        : in_(std::move(input)), n_(static_cast<std::ptrdiff_t>(in_.size())) {}

    std::optional<Url> run() {
        for (p_ = 0;; ++p_) {
            if (!step(p_ < n_ ? in_[static_cast<std::size_t>(p_)] : kEof))
                return std::nullopt;
            if (p_ >= n_)
                return std::move(url_);
        }
    }

  private:
    bool next_is(char32_t want) const {
        return p_ + 1 < n_ && in_[static_cast<std::size_t>(p_ + 1)] == want;
    }
    // Where the authority, host and port end.
    bool ends_authority(char32_t c) const {
        return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
    }
    void start_query() {
        url_.query.emplace();
        state_ = State::query;
    }
    void start_fragment() {
        url_.fragment.emplace();
        state_ = State::fragment;
    }

    bool step(char32_t c) {
        switch (state_) {
        case State::scheme_start:
            // Without a base URL, input without a scheme cannot be resolved.
            if (!is_ascii_alpha(c))
                return false;
            buffer_.push_back(ascii_lower(c));
            state_ = State::scheme;
            return true;
        case State::scheme:
            return scheme(c);
        case State::special_authority_slashes:
            state_ = State::special_authority_ignore_slashes;
            if (c == '/' && next_is('/'))
                ++p_;
            else
                --p_;
            return true;
        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state_ = State::authority;
                --p_;
            }
            return true;
        case State::path_or_authority:
            if (c == '/') {
                state_ = State::authority;
            } else {
                state_ = State::path;
                --p_;
            }
            return true;
        case State::authority:
            return authority(c);
        case State::host:
            return host(c);
        case State::port:
            return port(c);
        case State::file:
            url_.host = std::string();
            state_ = c == '/' || c == '\\' ? State::file_slash : State::path;
            if (state_ == State::path)
                --p_;
            return true;
        case State::file_slash:
            state_ = c == '/' || c == '\\' ? State::file_host : State::path;
            if (state_ == State::path)
                --p_;
            return true;
        case State::file_host:
            return file_host(c);
        case State::path_start:
            path_start(c);
            return true;
        case State::path:
            path(c);
            return true;
        case State::opaque_path:
            opaque_path(c);
            return true;
        case State::query:
            if (c == '#')
                start_fragment();
            else if (c != kEof)
                percent_encode(*url_.query, c,
                               special_ ? EncodeSet::special_query : EncodeSet::query);
            return true;
        case State::fragment:
            if (c != kEof)
                percent_encode(*url_.fragment, c, EncodeSet::fragment);
            return true;
        }
        return false;
    }

    bool scheme(char32_t c) {
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer_.push_back(ascii_lower(c));
            return true;
        }
        if (c != ':')
            return false;
        url_.scheme = to_utf8(buffer_);
        buffer_.clear();
        special_ = is_special_scheme(url_.scheme);
        if (url_.scheme == "file") {
            state_ = State::file;
        } else if (special_) {
            state_ = State::special_authority_slashes;
        } else if (next_is('/')) {
            state_ = State::path_or_authority;
            ++p_;
        } else {
            url_.opaque_path = true;
            state_ = State::opaque_path;
        }
        return true;
    }

    bool authority(char32_t c) {
        if (c == '@') {
            std::string& first = password_token_seen_ ? url_.password : url_.username;
            if (at_sign_seen_)
                first += "%40";
            at_sign_seen_ = true;
            for (char32_t cp : buffer_) {
                if (cp == ':' && !password_token_seen_) {
                    password_token_seen_ = true;
                    continue;
                }
                percent_encode(password_token_seen_ ? url_.password : url_.username, cp,
                               EncodeSet::userinfo);
            }
            buffer_.clear();
        } else if (ends_authority(c)) {
            if (at_sign_seen_ && buffer_.empty())
                return false;
            // Read what followed the credentials again, as the host.
            p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_.push_back(c);
        }
        return true;
    }

    // The host text read so far becomes the URL's host.
    bool take_host() {
        auto parsed = parse_host_code_points(buffer_, !special_);
        if (!parsed)
            return false;
        url_.host = std::move(*parsed);
        buffer_.clear();
        return true;
    }

    bool host(char32_t c) {
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty() || !take_host())
                return false;
            state_ = State::port;
        } else if (ends_authority(c)) {
            --p_;
            if ((special_ && buffer_.empty()) || !take_host())
                return false;
            state_ = State::path_start;
        } else {
            if (c == '[')
                inside_brackets_ = true;
            else if (c == ']')
                inside_brackets_ = false;
            buffer_.push_back(c);
        }
        return true;
    }

    bool port(char32_t c) {
        if (is_ascii_digit(c)) {
            // Digits beyond 65535 fail at once.
            port_ = port_ * 10 + (c - '0');
            port_seen_ = true;
            return port_ <= 65535;
        }
        if (!ends_authority(c))
            return false;
        if (port_seen_ && default_port(url_.scheme) != port_)
            url_.port = static_cast<std::uint16_t>(port_);
        state_ = State::path_start;
        --p_;
        return true;
    }

    bool file_host(char32_t c) {
        if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
            buffer_.push_back(c);
            return true;
        }
        --p_;
        if (buffer_.size() == 2 && is_ascii_alpha(buffer_[0]) &&
            (buffer_[1] == ':' || buffer_[1] == '|')) {
            // "file://C:/x" names a drive, not a host: the letter starts the path.
            segment_ = to_utf8(buffer_);
            buffer_.clear();
            state_ = State::path;
            return true;
        }
        if (buffer_.empty()) {
            url_.host = std::string();
        } else {
            auto parsed = parse_host_code_points(buffer_, false);
            if (!parsed)
                return false;
            if (*parsed == "localhost")
                parsed->clear();
            url_.host = std::move(*parsed);
            buffer_.clear();
        }
        state_ = State::path_start;
        return true;
    }

    void path_start(char32_t c) {
        if (special_) {
            state_ = State::path;
            if (c != '/' && c != '\\')
                --p_;
        } else if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != kEof) {
            state_ = State::path;
            if (c != '/')
                --p_;
        }
    }

    void path(char32_t c) {
        const bool slash = c == '/' || (special_ && c == '\\');
        if (!(c == kEof || slash || c == '?' || c == '#')) {
            percent_encode(segment_, c, EncodeSet::path);
            return;
        }
        if (is_double_dot_segment(segment_)) {
            shorten_path(url_);
            if (!slash)
                url_.path.push_back('/');
        } else if (is_single_dot_segment(segment_)) {
            if (!slash)
                url_.path.push_back('/');
        } else {
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(segment_))
                segment_[1] = ':';
            url_.path.push_back('/');
            url_.path += segment_;
        }
        segment_.clear();
        if (c == '?')
            start_query();
        else if (c == '#')
            start_fragment();
    }

    void opaque_path(char32_t c) {
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c == ' ') {
            // A space just before the query or fragment is escaped, so that the path does not
            // end in a space once those are removed.
            url_.path += next_is('?') || next_is('#') ? "%20" : " ";
        } else if (c != kEof) {
            percent_encode(url_.path, c, EncodeSet::c0_control);
        }
    }

    const std::u32string in_;
    const std::ptrdiff_t n_;
    std::ptrdiff_t p_ = 0;
    Url url_;
    State state_ = State::scheme_start;
    std::u32string buffer_;  // scheme, authority, host and port text
    std::string segment_;    // the path segment being read, already percent-encoded
    std::uint32_t port_ = 0; // the port being read
    bool port_seen_ = false;
    bool special_ = false;
    bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
};

} // namespace

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    const std::u32string code_points = decode_utf8(input);
    if (special && code_points.empty()) {
        return std::nullopt;
    }
    return parse_host_code_points(code_points, !special);
}

std::optional<Url> parse(std::string_view input) {
    return Parser(preprocess(input)).run();
}

std::string Url::href() const {
    std::string out = scheme;
    out.push_back(':');
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out.push_back(':');
                out += password;
            }
            out.push_back('@');
        }
        out += *host;
        if (port) {
            out.push_back(':');
            out += std::to_string(*port);
        }
    } else if (!opaque_path && path.starts_with("//")) {
        // Without "/." the path's empty first segment would read back as an authority.
        out += "/.";
    }
    out += path;
    if (query) {
        out.push_back('?');
        out += *query;
    }
    if (fragment) {
        out.push_back('#');
        out += *fragment;
    }
    return out;
}

} // namespace tessary::url
