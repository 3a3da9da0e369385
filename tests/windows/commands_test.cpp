// The notify command: the headless runner writes one line on standard error per notification, a
// blank title or a missing body is refused, and a host that cannot notify gives one sentence.
#include "app/all_commands.hpp"
#include "commands/app_context.hpp"
#include "commands/window_host.hpp"
#include "support/runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tessary {
namespace {

// The four requests go through one run, so this also checks that a refusal does not stop the
// requests after it from being answered.
TEST(Notify, RunnerAnswersNullAndWritesOneLinePerNotification) {
    // In the raw string the backslashes stay as typed, so \" and \t reach the runner as JSON
    // escapes and each request keeps to its own line.
    const auto ran = testing::run_runner(
        R"({"command":"notify","args":{"title":"Holiday is ready in your archive","body":"3 of 3 files \"done\""}}
{"command":"notify","args":{"title":"Chats needs attention","body":""}}
{"command":"notify","args":{"title":" \t","body":"x"}}
{"command":"notify","args":{"title":"No body"}}
)");
    // Refusals are answers too, on standard output and in request order. An empty body is accepted
    // with a null answer, while a body that is absent is refused.
    EXPECT_EQ(ran.out, R"({"ok":null}
{"ok":null}
{"error":"A notification needs a title."}
{"error":"invalid args `body` for command `notify`: command notify missing required key body"}
)");
    // The whole of standard error is compared, so the two refused requests must leave no trace
    // there.
    EXPECT_EQ(ran.err,
              R"(notify {"title":"Holiday is ready in your archive","body":"3 of 3 files \"done\""}
notify {"title":"Chats needs attention","body":""}
)");
}

TEST(Notify, RefusesNulAndTextsLongerThanAThousandCharacters) {
    const std::string refused =
        "A notification's title and text must each be at most 1,000 characters, with no NUL "
        "characters.";
    // Characters, not bytes: 1,000 two-byte letters fit.
    const std::string longest = [] {
        // 1,000 letters of two bytes make 2,000 bytes, so a limit that counted bytes would refuse
        // this text.
        std::string text;
        for (int i = 0; i < 1000; ++i)
            text += "\u00e9";
        return text;
    }();
    // Adding one letter gives 1,001 characters, tried in the title and in the body separately. The
    // strings with a NUL need an explicit length: built from the bare literal, "Rea\0dy" would end
    // at "Rea" and be an acceptable title.
    struct Case {
        std::string title;
        std::string body;
        bool shown;
    } cases[] = {
        {longest, longest, true},
        {longest + "e", "", false},
        {"Ready", longest + "e", false},
        {std::string("Rea\0dy", 6), "", false},
        {"Ready", std::string("3 files\0<b>", 12), false},
    };
    for (const auto& c : cases) {
        const auto ran = testing::run_runner(
            testing::request("notify", {{"title", c.title}, {"body", c.body}}).dump() + "\n");
        const Json expected = c.shown ? Json{{"ok", nullptr}} : testing::error_answer(refused);
        // The sizes printed on a failure are in bytes, so the longest title shows as 2000.
        EXPECT_EQ(Json::parse(ran.out), expected) << c.title.size() << " " << c.body.size();
        EXPECT_EQ(ran.err.empty(), !c.shown) << ran.err.substr(0, 100);
    }
}

// A desktop without a notification service.
class NoNotifications final : public WindowHost {
  public:
    bool has_window(std::string_view) override { return false; }
    Result<void> create_window(const WindowSpec&) override { return {}; }
    Result<void> load_url(std::string_view, std::string_view) override { return {}; }
    Result<void> restore(std::string_view) override { return {}; }
    Result<void> show(std::string_view) override { return {}; }
    Result<void> focus(std::string_view) override { return {}; }
    Result<void> allow_certificate(std::string_view, std::string_view) override { return {}; }
    // The one operation here that fails; its text must come back at the end of the command's
    // answer.
    Result<void> notify(std::string_view, std::string_view) override {
        return fail("the notification service is gone");
    }
    Result<std::optional<std::string>> choose_folder(std::string_view) override {
        return std::nullopt;
    }
    Result<void> close_all_windows() override { return {}; }
};

TEST(Notify, AHostThatCannotNotifyAnswersOneSentence) {
    NoNotifications host;
    AppContext app;
    // The host is declared before the context, so it outlives the pointer stored here.
    app.windows = &host;
    auto answer = dispatch(build_command_table(), "notify", {{"title", "A"}, {"body", "B"}}, app);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Could not show the notification: the notification service is gone");
}

} // namespace
} // namespace tessary
