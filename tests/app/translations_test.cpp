// The runner's texts in the user's language, chosen as gettext chooses it (LANGUAGE before
// LC_ALL, LC_MESSAGES and LANG; nothing under the C locale): the build's pseudo translation
// en@pseudo, whose texts are the English ones marked ⟦ ⟧ and accented, and the translations
// in po/.
#include "support/runner.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>

namespace tessary {
namespace {

using testing::run_command;
using testing::run_runner;

const std::string incomplete_address = "Enter a complete http:// or https:// address.";

// Read without regard to key order, as the runner's answer is compared with it.
nlohmann::json pseudo_catalog() {
    std::ifstream in(std::filesystem::path(std::getenv("TESSARY_BUILD_DIR")) /
                     "locale/en@pseudo.json");
    return nlohmann::json::parse(in);
}

nlohmann::json unordered(const Json& value) {
    return nlohmann::json::parse(value.dump());
}

// The runner with exactly these locale variables (the test's own ones removed).
std::vector<std::string> locale_env(std::vector<std::string> settings) {
    std::vector<std::string> env = {"-u", "LANGUAGE",    "-u", "LC_ALL",
                                    "-u", "LC_MESSAGES", "-u", "LANG"};
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

class Translations : public ::testing::Test {
  protected:
    void SetUp() override {
        // The locales come from Debian's locales package (scripts/install-deps.sh test).
        for (const char* name :
             {"en_US.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "es_ES.UTF-8", "pt_BR.UTF-8"})
            if (locale_t made = ::newlocale(LC_ALL_MASK, name, nullptr))
                ::freelocale(made);
            else
                FAIL() << name << " is not installed; run scripts/install-deps.sh test";
    }
};

TEST_F(Translations, ACommandErrorFollowsLanguageAndLocale) {
    const std::string pseudo = pseudo_catalog()["messages"][incomplete_address];
    ASSERT_TRUE(pseudo.starts_with("⟦") && pseudo.ends_with("⟧")) << pseudo;
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string expected;
    } cases[] = {
        {"LANGUAGE picks the translation", {"LANGUAGE=en@pseudo", "LANG=en_US.UTF-8"}, pseudo},
        {"LANGUAGE before LANG", {"LANGUAGE=en@pseudo", "LANG=de_DE.UTF-8"}, pseudo},
        // gettext translates nothing under the C locale, whatever LANGUAGE says.
        {"the C locale is English",
         {"LANGUAGE=en@pseudo", "LANG=en_US.UTF-8", "LC_ALL=C"},
         incomplete_address},
        {"no locale at all is English", {"LANGUAGE=en@pseudo"}, incomplete_address},
        // A language without a catalog falls back to the English text.
        {"a language without a catalog", {"LANGUAGE=eo", "LANG=en_US.UTF-8"}, incomplete_address},
        // The translations the build installs, chosen by the locale alone.
        {"German",
         {"LANG=de_DE.UTF-8"},
         "Geben Sie eine vollständige http://- oder https://-Adresse ein."},
        {"French", {"LC_ALL=fr_FR.UTF-8"}, "Saisissez une adresse http:// ou https:// complète."},
        {"Spanish",
         {"LC_MESSAGES=es_ES.UTF-8", "LANG=C.UTF-8"},
         "Introduzca una dirección http:// o https:// completa."},
        {"Brazilian Portuguese",
         {"LANG=pt_BR.UTF-8"},
         "Digite um endereço completo com http:// ou https://."},
    };
    for (const auto& c : cases) {
        const Json answer = run_command(testing::request("save_target_url", {{"url", "nonsense"}}),
                                        locale_env(c.env));
        EXPECT_EQ(answer, testing::error_answer(c.expected)) << c.name;
    }
}

TEST_F(Translations, ThePageReceivesTheCatalogGettextUses) {
    const Json pseudo = run_command(testing::request("translations", Json::object()),
                                    locale_env({"LANGUAGE=en@pseudo", "LANG=en_US.UTF-8"}));
    ASSERT_TRUE(pseudo.contains("ok")) << pseudo.dump();
    EXPECT_EQ(pseudo["ok"]["language"], "en@pseudo");
    EXPECT_EQ(pseudo["ok"]["plural_forms"], "nplurals=2; plural=(n != 1);");
    EXPECT_EQ(unordered(pseudo["ok"]["messages"]), pseudo_catalog()["messages"]);

    const Json english = run_command(testing::request("translations", Json::object()),
                                     locale_env({"LANGUAGE=en@pseudo", "LC_ALL=C"}));
    EXPECT_EQ(unordered(english),
              (nlohmann::json{{"ok",
                               {{"language", "en"},
                                {"plural_forms", "nplurals=2; plural=(n != 1);"},
                                {"messages", nlohmann::json::object()}}}}));
}

TEST_F(Translations, HelpAndUsageErrorsAreTranslatedToo) {
    ProcessSpec help{.program = "/usr/bin/env"};
    for (const std::string& argument : locale_env({"LANGUAGE=en@pseudo", "LANG=en_US.UTF-8"}))
        help.args.push_back(argument);
    help.args.push_back(testing::runner_path().string());
    help.args.push_back("--help");
    auto translated = run_process(help);
    ASSERT_TRUE(translated);
    EXPECT_TRUE(translated->out.starts_with("⟦")) << translated->out;

    help.args.back() = "--bogus";
    auto refused = run_process(help);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->exit_code, 2);
    // The option itself stays as it is inside the translated sentence.
    EXPECT_TRUE(refused->err.starts_with("tessary-commands: ⟦")) << refused->err;
    EXPECT_NE(refused->err.find("'--bogus'"), std::string::npos) << refused->err;
}

} // namespace
} // namespace tessary
