// Translations through gettext, with the English text as the message id. Under the C locale (and
// wherever no catalog has the text) every function here gives back the English text unchanged.
//
//   _("Text")                      the text in the user's language
//   N_("Text")                     marks a text for the template where it is defined (a table);
//                                  it is translated with _() where it is used
//   ngettext("One", "Many", n)     the form for n in the user's language
//   tr_format(_("…{name}…"), {{"name", value}})
//                                  fills named placeholders, so a translation may reorder them
//
// Only texts a person reads go through them: command names, JSON keys, protocol values and log
// lines stay as they are.
#pragma once

#include "common/fs.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#define _(text) ::tessary::translate(text)
#define N_(text) text

namespace tessary {

inline constexpr const char* text_domain = "tessary-desktop";

// The catalog's text for `message`, or `message` itself.
const char* translate(const char* message);

// The catalog's form of `singular`/`plural` for `n`, or the English rule (singular for 1).
const char* ngettext(const char* singular, const char* plural, unsigned long n);

using Placeholder = std::pair<std::string_view, std::string_view>;

// `pattern` with each "{name}" of `values` replaced by its value. A placeholder without a value
// stays as written, so a translation with a typo shows the gap rather than losing text.
std::string tr_format(std::string_view pattern, std::initializer_list<Placeholder> values);

// A whole number written for people in the user's locale ("12,345" in English, "12.345" in
// German); digits alone under the C locale.
std::string format_count(long long value);

// Adopts the user's locale from the environment and points the text domain at `locale_folder`
// (<folder>/<language>/LC_MESSAGES/tessary-desktop.mo). Call once, first thing in main.
void init_i18n(const fs::path& locale_folder);

// The catalog gettext would use for LC_MESSAGES now, for the page:
//   {"language": "de", "plural_forms": "nplurals=2; plural=(n != 1);",
//    "messages": {msgid: msgstr | [forms...]}}
// English (no messages) under the C locale or when no catalog is installed for the language.
nlohmann::json translation_catalog();

// The same, read from one compiled catalog file (.mo); an unreadable or damaged file gives an
// empty catalog.
nlohmann::json read_compiled_catalog(const fs::path& file, std::string_view language);

} // namespace tessary
