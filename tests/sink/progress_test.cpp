// Stagings through the headless runner as the page drives them: a staging sent with an "id" runs
// on the background thread while the runner answers staging_progress, stop_staging and
// sink_status; "Stop adding" keeps only whole files; a source cut short during its copy is left
// out with its message; drops in a row are staged one after the other and counted together.
#include "support/sample_installation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace tessary {
namespace {

using namespace tessary::testing;

const std::string quiet_worker = R"(import json, sys
if sys.argv[1] == 'ensure':
    print(json.dumps({'sink_path': 'sink'}))
else:
    print(json.dumps({'worker_running': False}))
)";

constexpr std::size_t mib = 1024 * 1024;

struct Staging {
    TempFolder temp;
    fs::path installation = make_installation_with_worker(temp / "tessary", quiet_worker);
    fs::path sink = installation / "sink";
    fs::path drops = temp / "drops";
    RunnerSession runner;

    // `count` files of `size` bytes in `folder`, each filled with its own byte.
    // Named "{prefix}-{100 + i}.bin" in the folder `under`/`prefix` (or `prefix` alone).
    fs::path make_files(const std::string& prefix, int count, std::size_t size,
                        const std::string& under = "") {
        const fs::path folder = under.empty() ? drops / prefix : drops / under / prefix;
        for (int i = 0; i < count; ++i)
            write_text(folder / (prefix + "-" + std::to_string(100 + i) + ".bin"),
                       std::string(size, static_cast<char>('a' + i % 26)));
        return folder;
    }
    Json stage_request(const std::vector<fs::path>& paths, std::optional<int> id) {
        Json names = Json::array();
        for (const auto& path : paths)
            names.push_back(path.string());
        Json line = request("stage_sink_files",
                            {{"instancePath", installation.string()}, {"paths", names}});
        if (id)
            line["id"] = *id;
        return line;
    }
    Json progress() { return runner.ask(request("staging_progress", Json::object()))["ok"]; }
    // Polls the progress until `ready` holds for it.
    Json progress_when(const std::function<bool(const Json&)>& ready) {
        for (;;) {
            Json now = progress();
            if (ready(now) || now.is_null())
                return now;
        }
    }
    std::vector<std::string> listing() const { return sorted_names(sink); }
};

TEST(Staging, StopsDuringACopyKeepingOnlyWholeFiles) {
    Staging staging;
    fs::path folder = staging.make_files("card", 32, 8 * mib);
    staging.runner.send(staging.stage_request({folder}, 1));
    staging.progress_when([](const Json& p) { return p["files_done"] >= 1; });
    // The command thread keeps answering while the copy runs.
    EXPECT_TRUE(staging.runner
                    .ask(request("sink_status", {{"instancePath", staging.installation.string()}}))
                    .contains("ok"));
    const Json stopped = staging.runner.ask(request("stop_staging", Json::object()));
    EXPECT_EQ(stopped, (Json{{"ok", nullptr}}));
    Json answer = staging.runner.next_answer();
    ASSERT_EQ(answer["id"], 1) << answer.dump();
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["stage_stopped"], true);
    const Json& staged = answer["ok"]["staged_files"];
    EXPECT_GE(staged.size(), 1u);
    EXPECT_LT(staged.size(), 32u);
    // Exactly the files added, each whole; no partial or temporary file.
    std::vector<std::string> names;
    for (const auto& name : staged)
        names.push_back(name.get<std::string>());
    std::ranges::sort(names);
    EXPECT_EQ(staging.listing(), names);
    for (const auto& name : names)
        EXPECT_TRUE(read_text(staging.sink / name) == read_text(folder / name)) << name;
    // The dropped files are all still there, whole.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(fs::file_size(folder / ("card-" + std::to_string(100 + i) + ".bin")), 8 * mib);
    Json after = staging.progress();
    EXPECT_EQ(after["state"], "stopped");
    EXPECT_EQ(after["files_added"], staged.size());
    EXPECT_EQ(after["files_total"], 32);
}

TEST(Staging, LeavesOutASourceCutShortDuringItsCopy) {
    Staging staging;
    fs::path big = staging.drops / "video.mov";
    write_text(big, "");
    ASSERT_EQ(::truncate(big.c_str(), 768 * mib), 0);
    fs::path small = staging.make_files("small", 1, 1000) / "small-100.bin";
    staging.runner.send(staging.stage_request({big, small}, 7));
    staging.progress_when([](const Json& p) { return p["bytes_done"] > 0; });
    ASSERT_EQ(::truncate(big.c_str(), 1000), 0);
    Json answer = staging.runner.next_answer();
    ASSERT_EQ(answer["id"], 7) << answer.dump();
    EXPECT_EQ(answer["ok"]["staged_files"], Json({"small-100.bin"}));
    EXPECT_EQ(answer["ok"]["stage_errors"],
              Json({"Could not add " + big.string() + ": it changed while it was being added."}));
    EXPECT_EQ(staging.listing(), std::vector<std::string>{"small-100.bin"});
}

TEST(Staging, StagesDropsInARowOneAfterTheOtherAndCountsThemTogether) {
    Staging staging;
    fs::path first = staging.make_files("first", 8, 4 * mib);
    fs::path second = staging.make_files("first", 3, 1000, "again");
    staging.runner.send(staging.stage_request({first}, 1));
    staging.runner.send(staging.stage_request({second}, 2));
    Json one = staging.runner.next_answer();
    Json two = staging.runner.next_answer();
    EXPECT_EQ(one["id"], 1);
    EXPECT_EQ(one["ok"]["staged_files"].size(), 8u);
    EXPECT_EQ(two["id"], 2);
    // The same names again: the second drop saw the first one's files in the Sink.
    EXPECT_EQ(two["ok"]["staged_files"],
              Json({"first-100-2.bin", "first-101-2.bin", "first-102-2.bin"}));
    Json progress = staging.progress();
    EXPECT_EQ(progress["state"], "done");
    EXPECT_EQ(progress["files_added"], 11);
    EXPECT_EQ(progress["files_total"], 11);
    EXPECT_EQ(progress["bytes_done"], progress["bytes_total"]);
    EXPECT_EQ(progress["bytes_total"], 8 * 4 * mib + 3 * 1000);
}

TEST(Staging, StopEndsTheWaitingDropsTooButNotLaterOnes) {
    Staging staging;
    fs::path first = staging.make_files("first", 32, 8 * mib);
    fs::path second = staging.make_files("second", 2, 1000);
    staging.runner.send(staging.stage_request({first}, 1));
    staging.runner.send(staging.stage_request({second}, 2));
    staging.progress_when([](const Json& p) { return p["files_done"] >= 1; });
    staging.runner.ask(request("stop_staging", Json::object()));
    Json one = staging.runner.next_answer();
    Json two = staging.runner.next_answer();
    EXPECT_EQ(one["ok"]["stage_stopped"], true) << one.dump();
    EXPECT_EQ(two["id"], 2) << two.dump();
    EXPECT_EQ(two["ok"]["stage_stopped"], true) << two.dump();
    EXPECT_EQ(two["ok"]["staged_files"], Json::array());
    // A drop after the stop is staged as usual, as is one sent without an id (answered in turn).
    Json later = staging.runner.ask(staging.stage_request({second}, std::nullopt));
    EXPECT_EQ(later["ok"]["staged_files"], Json({"second-100.bin", "second-101.bin"}))
        << later.dump();
    EXPECT_FALSE(later["ok"].contains("stage_stopped"));
    EXPECT_EQ(staging.progress()["state"], "done");
}

} // namespace
} // namespace tessary
