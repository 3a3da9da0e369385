/*
 * Looks up translated texts through gettext for native callers and turns the same compiled catalog
 * into JSON for the page. init_i18n has to run first: it sets the process locale and binds the
 * domain's folder, and the lookups, format_count and translation_catalog rely on that global state
 * in the C library. translation_catalog picks a file and read_compiled_catalog walks it through
 * CompiledCatalog. A locale without a file, or a damaged file, ends in a catalog without messages,
 * so callers have no error to handle.
 */
#include "common/i18n.hpp"

#include "common/text.hpp"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <glib.h>
#include <libintl.h>
#include <optional>

namespace tessary {

namespace {

constexpr std::string_view english_plural_forms = "nplurals=2; plural=(n != 1);";
// Far above any real catalog; a larger file is not read.
constexpr std::uintmax_t catalog_size_limit = 16u << 20;

// Also the base that read_compiled_catalog fills in: the English plural rule stays unless the
// file's header brings another, and a damaged "de" file still answers with "de" as its language.
nlohmann::json english_catalog(std::string_view language) {
    return {{"language", language},
            {"plural_forms", english_plural_forms},
            {"messages", nlohmann::json::object()}};
}

// The .mo layout: a header of 32-bit words in the writer's byte order (the magic number says
// which), then two tables of (length, offset) pairs for the originals and the translations.
class CompiledCatalog {
  public:
    // Owns the bytes; the views that original() and translation() give point into them and must
    // not outlive this object.
    explicit CompiledCatalog(std::string bytes) : bytes_(std::move(bytes)) {}

    // Must succeed before entries are read, as it sets the byte order and the table positions.
    bool read_header() {
        const auto magic = word(0);
        if (!magic)
            return false;
        // The magic was read unswapped, so a file in the other byte order shows it reversed; from
        // here on word() swaps.
        if (*magic == 0xde120495u)
            swapped_ = true;
        else if (*magic != 0x950412deu)
            return false;
        const auto count = word(8), originals = word(12), translations = word(16);
        if (!count || !originals || !translations)
            return false;
        count_ = *count;
        originals_ = *originals;
        translations_ = *translations;
        return true;
    }

    std::uint32_t count() const { return count_; }
    std::optional<std::string_view> original(std::uint32_t index) const {
        return entry(originals_, index);
    }
    std::optional<std::string_view> translation(std::uint32_t index) const {
        return entry(translations_, index);
    }

  private:
    std::optional<std::uint32_t> word(std::uint64_t offset) const {
        if (offset + 4 > bytes_.size())
            return std::nullopt;
        std::uint32_t value;
        std::memcpy(&value, bytes_.data() + offset, 4);
        return swapped_ ? __builtin_bswap32(value) : value;
    }

    std::optional<std::string_view> entry(std::uint32_t table, std::uint32_t index) const {
        // A row is 8 bytes, length then offset: with the table at 28, row 2 has its length at 44
        // and its offset at 48.
        const std::uint64_t at = table + std::uint64_t{index} * 8;
        const auto length = word(at), offset = word(at + 4);
        // Summed in 64 bits: offset 0xFFFFFFF0 with length 0x20 would wrap to 0x10 in 32 bits and
        // pass the check.
        if (!length || !offset || std::uint64_t{*offset} + *length > bytes_.size())
            return std::nullopt;
        return std::string_view(bytes_).substr(*offset, *length);
    }

    std::string bytes_;
    bool swapped_ = false;
    std::uint32_t count_ = 0, originals_ = 0, translations_ = 0;
};

std::string_view header_field(std::string_view header, std::string_view name) {
    for (std::size_t start = 0; start < header.size();) {
        std::size_t end = header.find('\n', start);
        if (end == std::string_view::npos)
            end = header.size();
        std::string_view line = header.substr(start, end - start);
        if (line.starts_with(name) && line.substr(name.size()).starts_with(':')) {
            line.remove_prefix(name.size() + 1);
            while (!line.empty() && line.front() == ' ')
                line.remove_prefix(1);
            return line;
        }
        start = end + 1;
    }
    return {};
}

} // namespace

const char* translate(const char* message) {
    return ::dgettext(text_domain, message);
}

const char* ngettext(const char* singular, const char* plural, unsigned long n) {
    return ::dngettext(text_domain, singular, plural, n);
}

std::string tr_format(std::string_view pattern, std::initializer_list<Placeholder> values) {
    std::string out;
    out.reserve(pattern.size());
    std::size_t pos = 0;
    while (pos < pattern.size()) {
        const std::size_t open = pattern.find('{', pos);
        if (open == std::string_view::npos)
            break;
        const std::size_t close = pattern.find('}', open + 1);
        if (close == std::string_view::npos)
            break;
        const std::string_view name = pattern.substr(open + 1, close - open - 1);
        const Placeholder* found = nullptr;
        // No early exit, so the last of two equal names wins.
        for (const Placeholder& value : values)
            if (value.first == name)
                found = &value;
        out.append(pattern.substr(pos, open - pos));
        if (found) {
            // Values are not scanned again: a "{name}" inside one stays as text.
            out.append(found->second);
            pos = close + 1;
        } else {
            // Only the brace is copied, so a placeholder further in is still found: in "{a {name}"
            // the first name read is "a {name", and the next round fills "{name}".
            out.push_back('{');
            pos = open + 1;
        }
    }
    out.append(pattern.substr(pos));
    return out;
}

std::string format_count(long long value) {
    char buffer[64];
    // The ' flag groups digits as LC_NUMERIC says; under the C locale it adds nothing.
    const int length = std::snprintf(buffer, sizeof buffer, "%'lld", value);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length))
                      : std::to_string(value);
}

void init_i18n(const fs::path& locale_folder) {
    // LC_ALL includes LC_NUMERIC, which format_count needs and which also changes the decimal
    // point of printf and strtod. The codeset set below makes gettext answer in UTF-8 whatever the
    // locale's own charset.
    std::setlocale(LC_ALL, "");
    ::bindtextdomain(text_domain, locale_folder.c_str());
    ::bind_textdomain_codeset(text_domain, "UTF-8");
}

nlohmann::json read_compiled_catalog(const fs::path& file, std::string_view language) {
    nlohmann::json catalog = english_catalog(language);
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size > catalog_size_limit)
        return catalog;
    auto bytes = read_file(file);
    if (!bytes)
        return catalog;
    CompiledCatalog compiled(std::move(*bytes));
    if (!compiled.read_header())
        return catalog;
    nlohmann::json& messages = catalog["messages"];
    for (std::uint32_t index = 0; index < compiled.count(); ++index) {
        const auto original = compiled.original(index);
        const auto translation = compiled.translation(index);
        // An entry outside the file means damaged tables, so the messages gathered so far are
        // dropped too; an entry refused below is merely left out.
        if (!original || !translation)
            return english_catalog(language);
        // Texts with a context are not used by the page; a catalog must be valid UTF-8 as a whole.
        if (original->find('\x04') != std::string_view::npos || !is_valid_utf8(*original) ||
            !is_valid_utf8(*translation))
            continue;
        if (original->empty()) {
            if (auto forms = header_field(*translation, "Plural-Forms"); !forms.empty())
                catalog["plural_forms"] = forms;
            continue;
        }
        // A plural entry is stored as singular, NUL, plural, and only the singular becomes the
        // key: "One", NUL, "Many" ends up under "One" with an array of forms.
        const std::size_t plural_split = original->find('\0');
        if (plural_split == std::string_view::npos) {
            messages[std::string(*original)] = *translation;
            continue;
        }
        nlohmann::json forms = nlohmann::json::array();
        // With <= a last form that is empty is kept: "a" followed by a NUL gives "a" and "".
        for (std::size_t start = 0; start <= translation->size();) {
            std::size_t end = translation->find('\0', start);
            if (end == std::string_view::npos)
                end = translation->size();
            forms.push_back(translation->substr(start, end - start));
            start = end + 1;
        }
        messages[std::string(original->substr(0, plural_split))] = std::move(forms);
    }
    return catalog;
}

nlohmann::json translation_catalog() {
    // gettext itself translates nothing under the C locale, whatever LANGUAGE says.
    const char* messages_locale = std::setlocale(LC_MESSAGES, nullptr);
    if (!messages_locale || std::strcmp(messages_locale, "C") == 0 ||
        std::strcmp(messages_locale, "POSIX") == 0)
        return english_catalog("en");
    const char* folder = ::bindtextdomain(text_domain, nullptr);
    if (!folder)
        return english_catalog("en");
    // The same order of languages and their variants that gettext tries (LANGUAGE, then
    // LC_ALL, LC_MESSAGES and LANG), "de_DE.UTF-8" before "de_DE" before "de".
    for (const gchar* const* name = g_get_language_names_with_category("LC_MESSAGES"); *name;
         ++name) {
        if (std::strcmp(*name, "C") == 0 || std::strcmp(*name, "POSIX") == 0)
            break;
        const fs::path file =
            fs::path(folder) / *name / "LC_MESSAGES" / (std::string(text_domain) + ".mo");
        // The first file that exists decides, even if it then proves damaged; the language is the
        // folder name that matched, such as "de" for a "de_DE.UTF-8" locale.
        if (std::error_code error; fs::is_regular_file(file, error))
            return read_compiled_catalog(file, *name);
    }
    return english_catalog("en");
}

} // namespace tessary
