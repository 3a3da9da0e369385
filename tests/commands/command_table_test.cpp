/*
 * Checks the path of a command from its name and raw JSON arguments to the encoded answer.
 * dispatch looks the name up in a table, decodes the arguments by the table's parameter list and
 * only then calls the body; encode_answer turns the result into the text of an envelope. The tests
 * share one small table, whose first body counts its runs and returns the arguments it was given.
 * That shows both whether a body was reached and what decoding passed on to it.
 */
#include "commands/app_context.hpp"
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

// A table shaped like the real one: a text, a list and an optional flag, decoded in table order.
CommandTable sample_table(int& body_runs) {
    CommandTable table;
    // The first two parameters are required, and the third value in the addAnyway entry makes that
    // one optional. The body holds a reference to the caller's counter, so the counter has to
    // outlive the table.
    table.push_back({"stage_sink_files",
                     {{"instancePath", decode_text},
                      {"paths", decode_text_list},
                      {"addAnyway", decode_flag, true}},
                     CommandThread::serial,
                     [&body_runs](const Json& args, AppContext&) -> Result<Json> {
                         ++body_runs;
                         // Returning the arguments unchanged lets a test read in the answer
                         // exactly what the body received.
                         return args;
                     }});
    table.push_back(
        {"refuse", {}, CommandThread::serial, [](const Json&, AppContext&) -> Result<Json> {
             // A body that fails by itself. It leaves the counter alone, so it can stand among the
             // cases that expect a count of zero.
             return fail("Could not do it: Permission denied");
         }});
    return table;
}

TEST(Dispatcher, RefusesBeforeTheBodyRuns) {
    int body_runs = 0;
    const auto table = sample_table(body_runs);
    AppContext app;
    struct Case {
        std::string command;
        Json args;
        std::string error;
    };
    // Names are matched with their case, so Stage_Sink_Files is unknown. Of several problems the
    // first in table order is reported: with only "paths" given, and of the wrong type, the answer
    // is still about the missing instancePath. Arguments that are an array count as lacking every
    // key, and an explicit null is a wrong type, not a missing key.
    const Case cases[] = {
        {"no_such_command", Json::object(), "Command no_such_command not found"},
        {"Stage_Sink_Files", Json::object(), "Command Stage_Sink_Files not found"},
        {"stage_sink_files", Json::object(),
         "invalid args `instancePath` for command `stage_sink_files`: command stage_sink_files "
         "missing required key instancePath"},
        {"stage_sink_files", Json{{"paths", "one.txt"}},
         "invalid args `instancePath` for command `stage_sink_files`: command stage_sink_files "
         "missing required key instancePath"},
        {"stage_sink_files", Json{{"instancePath", "/x"}, {"paths", "one.txt"}},
         "invalid args `paths` for command `stage_sink_files`: invalid type: string \"one.txt\", "
         "expected a sequence"},
        {"stage_sink_files", Json{{"instancePath", nullptr}, {"paths", Json::array()}},
         "invalid args `instancePath` for command `stage_sink_files`: invalid type: null, "
         "expected a string"},
        {"stage_sink_files", Json{{"instancePath", "/x"}, {"paths", Json::array({"a", 5})}},
         "invalid args `paths` for command `stage_sink_files`: invalid type: integer `5`, "
         "expected a string"},
        {"stage_sink_files",
         Json{{"instancePath", "/x"}, {"paths", Json::array()}, {"addAnyway", 1}},
         "invalid args `addAnyway` for command `stage_sink_files`: invalid type: integer `1`, "
         "expected a boolean"},
        {"stage_sink_files", Json{{"addAnyway", true}},
         "invalid args `instancePath` for command `stage_sink_files`: command stage_sink_files "
         "missing required key instancePath"},
        {"stage_sink_files", Json::array(),
         "invalid args `instancePath` for command `stage_sink_files`: command stage_sink_files "
         "missing required key instancePath"},
        {"refuse", Json::object(), "Could not do it: Permission denied"},
    };
    for (const auto& c : cases) {
        auto answer = dispatch(table, c.command, c.args, app);
        ASSERT_FALSE(answer) << c.command << ' ' << c.args.dump();
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_EQ(body_runs, 0);
}

TEST(Dispatcher, PassesDecodedArgumentsAndIgnoresExtraKeys) {
    int body_runs = 0;
    const auto table = sample_table(body_runs);
    AppContext app;
    // The keys are given out of table order and with one that the table does not know, to show
    // below that neither reaches the body.
    Json args = {{"extra", true}, {"paths", {"a", "b"}}, {"instancePath", "/x"}};
    auto answer = dispatch(table, "stage_sink_files", args, app);
    ASSERT_TRUE(answer);
    // The answer follows the order of the table, "extra" is gone, and the optional flag that was
    // not sent is absent instead of being filled in as false.
    EXPECT_EQ(answer->dump(), R"({"instancePath":"/x","paths":["a","b"]})");
    args["addAnyway"] = true;
    answer = dispatch(table, "stage_sink_files", args, app);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"({"instancePath":"/x","paths":["a","b"],"addAnyway":true})");
    EXPECT_EQ(body_runs, 2);
}

TEST(Dispatcher, EncodesAnswersAsEnvelopes) {
    // A command with nothing to tell still answers with the "ok" key, so the reader can tell
    // success from failure by the key alone.
    EXPECT_EQ(encode_answer(Json(nullptr)), R"({"ok":null})");
    // The keys stay in the order the command gave them, z before a, and are not sorted.
    EXPECT_EQ(encode_answer(Json::parse(R"({"z":1,"a":[true]})")), R"({"ok":{"z":1,"a":[true]}})");
    EXPECT_EQ(encode_answer(fail("Say \"no\".")), R"({"error":"Say \"no\"."})");
    // Bytes that are not UTF-8 never break the envelope.
    EXPECT_EQ(encode_answer(Json("a\xff")), "{\"ok\":\"a\xEF\xBF\xBD\"}");
}

} // namespace
} // namespace tessary
