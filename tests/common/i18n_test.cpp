// The translation helpers: named placeholders, and the compiled catalogs the page receives.
#include "common/i18n.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace tessary;
using namespace tessary::testing;

TEST(TrFormat, FillsNamedPlaceholdersInAnyOrder) {
    struct Case {
        std::string_view pattern;
        std::string expected;
    } cases[] = {
        {"Could not add {file}: {reason}", "Could not add a.jpg: it is gone"},
        // A translation may put them the other way round, or use one twice.
        {"{reason} ({file})", "it is gone (a.jpg)"},
        {"{file}, {file}", "a.jpg, a.jpg"},
        // A name without a value, a lone brace and an empty name stay as written.
        {"{file} {unknown}", "a.jpg {unknown}"},
        {"{file} {", "a.jpg {"},
        {"} {file}", "} a.jpg"},
        {"{}{file}", "{}a.jpg"},
        {"{{file}}", "{a.jpg}"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tr_format(c.pattern, {{"file", "a.jpg"}, {"reason", "it is gone"}}), c.expected)
            << c.pattern;
    // Values are inserted as they are, never read as patterns themselves.
    EXPECT_EQ(tr_format("{a}{b}", {{"a", "{b}"}, {"b", "x"}}), "{b}x");
}

namespace {

// A catalog compiled by msgfmt from `po` (the build's own tool, as for the real translations).
fs::path compile(const TempFolder& folder, std::string_view po) {
    const fs::path source = folder / "test.po", compiled = folder / "test.mo";
    std::ofstream(source) << po;
    const std::string command =
        "msgfmt --check-format -o '" + compiled.string() + "' '" + source.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return compiled;
}

} // namespace

TEST(CompiledCatalog, GivesThePageEveryMessageWithItsPluralForms) {
    TempFolder folder;
    const std::string po = R"po(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);\n"

msgid "Open Sink"
msgstr "Otwórz Sink"

msgid "{n} file received"
msgid_plural "{n} files received"
msgstr[0] "{n} plik odebrany"
msgstr[1] "{n} pliki odebrane"
msgstr[2] "{n} plików odebranych"

msgctxt "menu"
msgid "Open"
msgstr "Otwórz (menu)"

msgid "Not translated yet"
msgstr ""
)po";
    const nlohmann::json expected = {
        {"language", "pl"},
        {"plural_forms",
         "nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"},
        {"messages",
         {{"Open Sink", "Otwórz Sink"},
          {"{n} file received",
           {"{n} plik odebrany", "{n} pliki odebrane", "{n} plików odebranych"}}}},
    };
    EXPECT_EQ(read_compiled_catalog(compile(folder, po), "pl"), expected);
}

TEST(CompiledCatalog, AnUnreadableFileGivesEnglish) {
    TempFolder folder;
    const fs::path good =
        compile(folder, "msgid \"\"\nmsgstr \"Content-Type: text/plain; "
                        "charset=UTF-8\\n\"\n\nmsgid \"Back\"\nmsgstr \"Zurück\"\n");
    std::string bytes;
    {
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const nlohmann::json english = {{"language", "de"},
                                    {"plural_forms", "nplurals=2; plural=(n != 1);"},
                                    {"messages", nlohmann::json::object()}};
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"not a catalog", "hello, this is text and not a compiled catalog at all"},
        // The tables point past the end of the file.
        {"cut short", bytes.substr(0, bytes.size() - 12)},
        {"invalid UTF-8",
         [&] {
             std::string damaged = bytes;
             damaged.replace(damaged.find("Zur"), 3, "\xff\xfe\xfd");
             return damaged;
         }()},
    };
    for (const auto& c : cases) {
        const fs::path file = folder / "damaged.mo";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        EXPECT_EQ(read_compiled_catalog(file, "de"), english) << c.name;
    }
    EXPECT_EQ(read_compiled_catalog(folder / "missing.mo", "de"), english);
}
