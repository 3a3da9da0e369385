// Staging skips content that was already added: earlier in the same drop, before (the import
// history, also once the Sink was emptied), or waiting in the Sink; "Add them anyway" stages the
// skipped files once more; a history that cannot be read never stops a staging. Runs the real
// headless runner over real files, with the history in a private data folder of the test.
#include "common/lossless_path.hpp"
#include "sink/import_history.hpp"
#include "support/runner.hpp"
#include "support/sample_installation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tessary {
namespace {

using namespace tessary::testing;

// A worker whose `ensure` names the Sink "sink" and whose `status` lists the Sink.
const std::string listing_worker = R"(import json, os, sys
if sys.argv[1] == 'ensure':
    sys.stdout.write('{"sink_path": "sink"}')
elif sys.argv[1] == 'status':
    sys.stdout.write(json.dumps({'listing': sorted(os.listdir('sink'))}))
)";

struct Drops {
    TempFolder temp;
    fs::path installation = make_installation_with_worker(temp / "tessary", listing_worker);
    fs::path sink = installation / "sink";
    fs::path data = temp / "data";

    std::string path(const std::string& relative) const { return (temp / "drops" / relative); }
    Json stage(const std::vector<std::string>& relative, bool add_anyway = false) {
        Json paths = Json::array();
        for (const auto& name : relative)
            paths.push_back(path(name));
        Json args = {{"instancePath", installation.string()}, {"paths", paths}};
        if (add_anyway)
            args["addAnyway"] = true;
        return run_command(request("stage_sink_files", args), env());
    }
    std::vector<std::string> env() const { return {"XDG_DATA_HOME=" + data.string()}; }
    fs::path history_file() const {
        ScopedEnv scoped;
        scoped.set("XDG_DATA_HOME", data.string());
        return *import_history_file(*canonical_path(installation));
    }
};

// What one staging is to do before it runs.
enum class Before { nothing, empty_the_sink, damage_the_history, put_b_in_the_sink };

struct Step {
    std::vector<std::string> drop;
    std::vector<std::string> staged;                          // names in the Sink
    std::vector<std::pair<std::string, std::string>> skipped; // dropped file, reason
    Before before = Before::nothing;
    bool add_anyway = false;
    bool history_unreadable = false;
};

struct Case {
    const char* name;
    std::map<std::string, std::string> files; // relative path in the drops folder, content
    std::vector<Step> steps;
};

// Photos of one size apart from "b.jpg", so that sizes alone never decide.
const std::map<std::string, std::string> card = {
    {"DCIM/a.jpg", "photo A"},  {"DCIM/b.jpg", "photo B!"}, {"copy/a-copy.jpg", "photo A"},
    {"other/a.jpg", "photo Z"}, {"DCIM/c.jpg", "photo C"},
};

const Case cases[] = {
    {"the same file twice in one drop",
     card,
     {{.drop = {"DCIM/a.jpg", "DCIM/a.jpg"},
       .staged = {"a.jpg"},
       .skipped = {{"DCIM/a.jpg", "same_in_drop"}}}}},
    {"the same drop twice",
     card,
     {{.drop = {"DCIM/a.jpg", "DCIM/b.jpg"}, .staged = {"a.jpg", "b.jpg"}, .skipped = {}},
      {.drop = {"DCIM/a.jpg", "DCIM/b.jpg", "DCIM/c.jpg"},
       .staged = {"c.jpg"},
       .skipped = {{"DCIM/a.jpg", "added_before"}, {"DCIM/b.jpg", "added_before"}}}}},
    {"the same drop again after the Sink was emptied",
     card,
     {{.drop = {"DCIM/a.jpg", "DCIM/b.jpg"}, .staged = {"a.jpg", "b.jpg"}, .skipped = {}},
      {.drop = {"DCIM/a.jpg", "DCIM/b.jpg"},
       .staged = {},
       .skipped = {{"DCIM/a.jpg", "added_before"}, {"DCIM/b.jpg", "added_before"}},
       .before = Before::empty_the_sink}}},
    {"the same content under two names",
     card,
     {{.drop = {"DCIM/a.jpg", "copy/a-copy.jpg", "DCIM/c.jpg"},
       .staged = {"a.jpg", "c.jpg"},
       .skipped = {{"copy/a-copy.jpg", "same_in_drop"}}},
      {.drop = {"copy/a-copy.jpg"},
       .staged = {},
       .skipped = {{"copy/a-copy.jpg", "added_before"}}}}},
    {"the same name with other content of the same size",
     card,
     {{.drop = {"DCIM/a.jpg"}, .staged = {"a.jpg"}, .skipped = {}},
      {.drop = {"other/a.jpg"}, .staged = {"a-2.jpg"}, .skipped = {}}}},
    {"content waiting in the Sink that this history never saw",
     card,
     {{.drop = {"DCIM/a.jpg", "DCIM/b.jpg"},
       .staged = {"a.jpg"},
       .skipped = {{"DCIM/b.jpg", "waiting_in_sink"}},
       .before = Before::put_b_in_the_sink}}},
    {"a damaged history: nothing skipped, said once, the next history works",
     card,
     {{.drop = {"DCIM/a.jpg"}, .staged = {"a.jpg"}, .skipped = {}},
      {.drop = {"DCIM/a.jpg"},
       .staged = {"a-2.jpg"},
       .skipped = {},
       .before = Before::damage_the_history,
       .history_unreadable = true},
      {.drop = {"DCIM/a.jpg", "DCIM/c.jpg"},
       .staged = {"c.jpg"},
       .skipped = {{"DCIM/a.jpg", "added_before"}}}}},
    {"Add them anyway",
     card,
     {{.drop = {"DCIM/a.jpg", "DCIM/b.jpg"}, .staged = {"a.jpg", "b.jpg"}, .skipped = {}},
      {.drop = {"DCIM/a.jpg", "DCIM/b.jpg"},
       .staged = {},
       .skipped = {{"DCIM/a.jpg", "added_before"}, {"DCIM/b.jpg", "added_before"}}},
      {.drop = {"DCIM/a.jpg", "DCIM/b.jpg", "DCIM/a.jpg"},
       .staged = {"a-2.jpg", "b-2.jpg", "a-3.jpg"},
       .skipped = {},
       .add_anyway = true}}},
};

TEST(SkippingKnownContent, RunnerCases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Drops drops;
        for (const auto& [relative, content] : c.files)
            write_text(drops.path(relative), content);
        int number = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("staging " + std::to_string(++number));
            switch (step.before) {
            case Before::nothing:
                break;
            case Before::empty_the_sink:
                for (const auto& entry : fs::directory_iterator(drops.sink))
                    fs::remove(entry.path());
                break;
            case Before::damage_the_history:
                write_text(drops.history_file(), "not a history at all");
                break;
            case Before::put_b_in_the_sink:
                write_text(drops.sink / "IMG_0002.JPG", c.files.at("DCIM/b.jpg"));
                break;
            }
            const Json answer = drops.stage(step.drop, step.add_anyway);
            ASSERT_TRUE(answer.contains("ok")) << answer.dump();
            const Json& ok = answer["ok"];
            EXPECT_EQ(ok["staged_files"], Json(step.staged));
            Json skipped = Json::array();
            for (const auto& [relative, reason] : step.skipped)
                skipped.push_back({{"path", drops.path(relative)}, {"reason", reason}});
            EXPECT_EQ(ok["skipped"], skipped);
            EXPECT_EQ(ok["stage_errors"], Json::array());
            if (step.history_unreadable)
                EXPECT_EQ(ok.value("import_history_error", ""), import_history_unreadable_text);
            else
                EXPECT_FALSE(ok.contains("import_history_error"));
        }
    }
}

// More files than are copied in one go: a repeat is found whether its first copy was named
// already or is still waiting for its name beside it, and the history holds every file named.
TEST(SkippingKnownContent, ManyFilesOfOneSizeWithRepeatsNearAndFar) {
    Drops drops;
    auto name = [](int i) { return "p" + std::to_string(1000 + i).substr(1) + ".jpg"; };
    std::vector<std::string> drop;
    for (int i = 0; i < 150; ++i) {
        const int content = i == 70 ? 65 : i % 100; // 70 repeats 65 closely, 100.. repeat 0..
        write_text(drops.path(name(i)), "photo " + std::to_string(1000 + content));
        drop.push_back(name(i));
    }
    Json staged = Json::array();
    Json skipped = Json::array();
    for (int i = 0; i < 150; ++i) {
        if (i == 70 || i >= 100)
            skipped.push_back({{"path", drops.path(name(i))}, {"reason", "same_in_drop"}});
        else
            staged.push_back(name(i));
    }
    const Json first = drops.stage(drop);
    ASSERT_TRUE(first.contains("ok")) << first.dump();
    EXPECT_EQ(first["ok"]["staged_files"], staged);
    EXPECT_EQ(first["ok"]["skipped"], skipped);
    EXPECT_EQ(first["ok"]["listing"], staged); // nothing else in the Sink, no temporary file
    const Json again = drops.stage(drop);
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"]["staged_files"], Json::array());
    ASSERT_EQ(again["ok"]["skipped"].size(), 150u);
    for (const Json& entry : again["ok"]["skipped"])
        EXPECT_EQ(entry["reason"], "added_before") << entry["path"];
}

TEST(SkippingKnownContent, SkippedPathsComeBackAsThePageSentThem) {
    Drops drops;
    // A folder whose name is not UTF-8, so the page sends the path as a file URI.
    const std::string odd = drops.path("caf\xe9/photo.jpg");
    write_text(odd, "photo");
    const Json args = {{"instancePath", drops.installation.string()},
                       {"paths", {lossless_path_text(odd)}}};
    const auto answers = run_commands(
        {request("stage_sink_files", args), request("stage_sink_files", args)}, drops.env());
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
    EXPECT_EQ(answers[1]["ok"]["skipped"],
              Json::array({{{"path", lossless_path_text(odd)}, {"reason", "added_before"}}}));
}

TEST(SkippingKnownContent, ForgettingTheInstallationLeavesTheHistory) {
    Drops drops;
    write_text(drops.path("a.jpg"), "photo A");
    ASSERT_TRUE(drops.stage({"a.jpg"}).contains("ok"));
    run_command(request("forget_instance", Json::object()), drops.env());
    const Json again = drops.stage({"a.jpg"});
    ASSERT_TRUE(again.contains("ok")) << again.dump();
    EXPECT_EQ(again["ok"]["skipped"].size(), 1u);
}

TEST(SkippingKnownContent, AFileIsRecordedOnlyOnceItHasItsNameInTheSink) {
    Drops drops;
    write_text(drops.path("a.jpg"), "photo A");
    // Every name the copy could take is taken, so it never gets one: nothing may be recorded.
    fs::create_directories(drops.sink);
    write_text(drops.sink / "a.jpg", "another photo");
    for (int n = 2; n <= 9999; ++n)
        write_text(drops.sink / ("a-" + std::to_string(n) + ".jpg"), "");
    const Json refused = drops.stage({"a.jpg"});
    EXPECT_EQ(refused, error_answer("Tessary could not choose a free name in the Sink."));
    fs::remove(drops.sink / "a-2.jpg");
    const Json answer = drops.stage({"a.jpg"});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["staged_files"], Json::array({"a-2.jpg"}));
}

} // namespace
} // namespace tessary
