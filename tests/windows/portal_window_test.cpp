// The portal window command: through the headless command runner (a real child process reading
// requests and logging window operations), and the failure texts of each window step.
#include "app/headless/headless_host.hpp"
#include "windows/portal_window.hpp"

#include "support/runner.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The answers come from the child's standard output and the window lines from its standard error.
// Each list keeps its own order, but the order between the two is lost.
struct RunnerOutput {
    std::vector<json> answers;
    std::vector<std::string> window_lines;
};

// Runs the headless runner over the requests and splits its output.
RunnerOutput run_requests(const std::vector<json>& requests) {
    // The runner reads one request per line. dump() without an indent writes no line breaks and
    // escapes those inside strings, so each newline added here ends exactly one request.
    std::string input;
    for (const auto& request : requests)
        input += request.dump() + "\n";
    const auto ran = tessary::testing::run_runner(input);
    // Not fatal, so a run that exits badly still has its output parsed and compared, which shows
    // how far it got.
    EXPECT_EQ(ran.exit_code, 0);
    RunnerOutput output;
    for (const std::string& line : tessary::testing::lines_of(ran.out))
        output.answers.push_back(json::parse(line));
    // Standard error may carry other messages too, so only lines with the "window " prefix count
    // as window operations.
    for (const std::string& line : tessary::testing::lines_of(ran.err))
        if (line.starts_with("window "))
            output.window_lines.push_back(line);
    return output;
}

// Takes any JSON value, not just a string, so that tests can send null or an array as the url.
json open_portal(json url) {
    return {{"command", "open_portal"}, {"args", {{"url", std::move(url)}}}};
}

// All three requests go to one child process, so the window made by the first is still there for
// the other two.
TEST(OpenPortal, CreatesOnceThenReusesWithLoadRestoreShowFocusInOrder) {
    // The spaces around the first address are trimmed and the bare host gains a slash, as the
    // create line shows. Creating already carries the address, so the first request logs no
    // navigate, restore, show or focus.
    auto output = run_requests({open_portal("  http://127.0.0.1:8080  "),
                                open_portal("https://portal.example.org/journey/"),
                                open_portal("https://portal.example.org/journey/")});
    const json ok = json::parse(R"({"ok":null})");
    // The extra parentheses keep the commas inside the braces from being read as separators of the
    // macro's arguments.
    EXPECT_EQ(output.answers, (std::vector<json>{ok, ok, ok}));
    EXPECT_EQ(output.window_lines,
              (std::vector<std::string>{
                  "window portal create http://127.0.0.1:8080/ 1280x860 min 640x480",
                  "window portal navigate https://portal.example.org/journey/",
                  "window portal restore", "window portal show", "window portal focus",
                  // The same address loads again.
                  "window portal navigate https://portal.example.org/journey/",
                  "window portal restore", "window portal show", "window portal focus"}));
}

TEST(OpenPortal, RefusesAddressesThatFailTheRuleAndOpensNothing) {
    // Each entry fails in its own way: a scheme other than http or https, no scheme, no host,
    // nothing left after trimming, or a space inside the host, which trimming does not remove. All
    // get the same text.
    const std::vector<json> bad = {"ftp://example.org/",
                                   "example.org",
                                   "http://",
                                   "",
                                   "   ",
                                   "javascript:alert(1)",
                                   "file:///etc/passwd",
                                   "mailto:ada@example.org",
                                   "http://exa mple.org/"};
    std::vector<json> requests;
    for (const auto& url : bad)
        requests.push_back(open_portal(url));
    auto output = run_requests(requests);
    // Fatal, because the loop below reads answers by position and a shorter list would be read
    // past its end.
    ASSERT_EQ(output.answers.size(), bad.size());
    for (std::size_t i = 0; i < bad.size(); ++i)
        EXPECT_EQ(output.answers[i],
                  json({{"error", "Enter a complete http:// or https:// address."}}))
            << bad[i];
    EXPECT_TRUE(output.window_lines.empty());
}

// These texts come from checking the arguments, before the address rule is applied, so none of
// them is the "Enter a complete" message. The last request has a usable url and fails by its name
// alone: command names are matched with case.
TEST(OpenPortal, BadArgumentsAreRefusedByTheDispatcherBeforeAnyWindowWork) {
    auto output = run_requests({{{"command", "open_portal"}, {"args", json::object()}},
                                open_portal(nullptr),
                                open_portal(json::array({"http://a/"})),
                                {{"command", "Open_Portal"}, {"args", {{"url", "http://a/"}}}}});
    EXPECT_EQ(output.answers,
              (std::vector<json>{
                  {{"error", "invalid args `url` for command `open_portal`: command open_portal "
                             "missing required key url"}},
                  {{"error", "invalid args `url` for command `open_portal`: invalid type: null, "
                             "expected a string"}},
                  {{"error", "invalid args `url` for command `open_portal`: invalid type: a "
                             "sequence, expected a string"}},
                  {{"error", "Command Open_Portal not found"}}}));
    EXPECT_TRUE(output.window_lines.empty());
}

// A host whose windows work like the headless one until the named step fails.
class FailingHost final : public tessary::WindowHost {
  public:
    // An empty name matches no step, so every call goes through. The log belongs to the real host,
    // so it records only steps that got that far.
    FailingHost(std::string failing, std::ostream& log)
        : failing_(std::move(failing)), real_(log) {}
    bool has_window(std::string_view label) override { return real_.has_window(label); }
    tessary::Result<void> create_window(const tessary::WindowSpec& properties) override {
        // The real call is wrapped in a lambda so that it runs only if step decides to let it.
        // Called directly, it would already have happened and been logged.
        return step("create", [&] { return real_.create_window(properties); });
    }
    tessary::Result<void> load_url(std::string_view label, std::string_view url) override {
        return step("load", [&] { return real_.load_url(label, url); });
    }
    tessary::Result<void> restore(std::string_view label) override {
        return step("restore", [&] { return real_.restore(label); });
    }
    tessary::Result<void> show(std::string_view label) override {
        return step("show", [&] { return real_.show(label); });
    }
    tessary::Result<void> focus(std::string_view label) override {
        return step("focus", [&] { return real_.focus(label); });
    }
    // This call and the three after it are not steps that can be made to fail, and go straight to
    // the real host.
    tessary::Result<void> allow_certificate(std::string_view host, std::string_view pem) override {
        return real_.allow_certificate(host, pem);
    }
    tessary::Result<void> notify(std::string_view title, std::string_view body) override {
        return real_.notify(title, body);
    }
    tessary::Result<std::optional<std::string>> choose_folder(std::string_view title) override {
        return real_.choose_folder(title);
    }
    tessary::Result<void> close_all_windows() override { return real_.close_all_windows(); }
    // Public so that a test can open a window first and choose the failing step afterwards.
    std::string failing_;

  private:
    // A failing step returns before real() runs, so it changes no window and leaves no log line.
    // Its message, such as "the load step broke", is what open_portal puts after its own text.
    template <class F> tessary::Result<void> step(const std::string& name, F real) {
        if (name == failing_)
            return tessary::fail("the " + name + " step broke");
        return real();
    }
    // Holds the windows themselves, so has_window tells what the steps that got through have left
    // behind.
    tessary::HeadlessWindowHost real_;
};

TEST(OpenPortal, EachFailingStepHasItsTextAndStopsTheLaterOnes) {
    struct Case {
        std::string failing;
        std::string text;
        std::string log_after_first; // window lines of the second call
    };
    // Each log holds the steps before the failing one. For "show", navigate and restore are
    // logged, then show fails and focus is never tried. Restore and show share one text, so only
    // the reason after the colon tells them apart. Creating is not in this table because an open
    // window is reused.
    const std::vector<Case> cases = {
        {"load", "Could not open the portal: the load step broke", ""},
        {"restore", "Could not show the portal: the restore step broke",
         "window portal navigate http://b/\n"},
        {"show", "Could not show the portal: the show step broke",
         "window portal navigate http://b/\nwindow portal restore\n"},
        {"focus", "Could not focus the portal: the focus step broke",
         "window portal navigate http://b/\nwindow portal restore\nwindow portal show\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream log;
        FailingHost host("", log);
        // Nothing fails yet, so this creates the window and the second call takes the reuse path:
        // load, restore, show, focus.
        ASSERT_TRUE(tessary::open_portal("http://a/", host));
        // Drops the create line, so the log holds only what the second call does.
        log.str("");
        host.failing_ = c.failing;
        auto answer = tessary::open_portal("http://b/", host);
        // Fatal, because the next line reads the error, which is there only when the call failed.
        ASSERT_FALSE(answer) << c.failing;
        EXPECT_EQ(answer.error(), c.text);
        EXPECT_EQ(log.str(), c.log_after_first) << c.failing;
    }

    std::ostringstream log;
    // A new host has no window, so the very first call takes the create path and fails there.
    FailingHost host("create", log);
    auto answer = tessary::open_portal("http://a/", host);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Could not create the portal window: the create step broke");
    // A failed creation must leave no window under the label, or a later call would try to reuse
    // one that was never made.
    EXPECT_FALSE(host.has_window("portal"));
}

} // namespace
