// Dropped paths reach staging in the page's text form: a name that is not UTF-8 arrives as a
// file URI and is staged as the very file it names, through the real runner.
#include "support/sample_installation.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using namespace tessary::testing;

// Names the Sink "sink" and answers an empty status.
const std::string quiet_worker = R"(import sys
sys.stdout.write('{"sink_path": "sink"}' if sys.argv[1] == 'ensure' else '{}')
)";

TEST(StageDroppedPathForms, StagesFilesWhoseNamesAreNotUtf8) {
    TempFolder temp;
    fs::path installation = make_installation_with_worker(temp / "tessary", quiet_worker);
    const std::string raw_name = "caf\xE9 50%.txt";
    write_text(temp / raw_name, "latin-1 name");
    write_text(temp / "plain.txt", "plain name");
    const std::string encoded = "file://" + (temp / "caf").string() + "%E9%2050%25.txt";

    Json answer = run_command(
        request("stage_sink_files", {{"instancePath", installation.string()},
                                     {"paths",
                                      {encoded, (temp / "plain.txt").string(),
                                       "file://" + temp.path().string() + "/gone%FF.txt"}}}));
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["staged_files"], Json({"caf\xEF\xBF\xBD 50%.txt", "plain.txt"}));
    // The message names the file readably, its undecodable byte replaced.
    EXPECT_EQ(answer["ok"]["stage_errors"],
              Json({"Could not read " + temp.path().string() +
                    "/gone\xEF\xBF\xBD.txt: No such file or directory"}));
    EXPECT_EQ(read_text(installation / "sink" / raw_name), "latin-1 name");
    EXPECT_EQ(read_text(installation / "sink/plain.txt"), "plain name");
}

} // namespace
} // namespace tessary
