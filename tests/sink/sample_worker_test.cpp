// The sample installation's real worker driven through the headless runner, the way the import
// monitor drives it: stage dropped files, start processing, poll the status until the batches
// are done.
#include "support/sample_installation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tessary {
namespace {

using namespace tessary::testing;
using ::testing::Contains;

struct Sample {
    TempFolder temp;
    fs::path installation = make_sample_installation(temp / "tessary");
    // While the hold file exists the worker waits after each copied file.
    fs::path hold = temp / "hold";
    std::vector<std::string> env = {"TESSARY_SAMPLE_STEP_SECONDS=0",
                                    "TESSARY_SAMPLE_HOLD=" + hold.string()};

    Json call(std::string_view command, Json args = Json::object()) {
        args["instancePath"] = installation.string();
        Json answer = run_command(request(command, args), env);
        EXPECT_TRUE(answer.contains("ok")) << command << ": " << answer.dump();
        return answer.value("ok", Json());
    }
};

// Polls the status until `done` holds for it, and answers that status.
template <class Done> Json poll_until(Sample& sample, Done done) {
    while (true) {
        Json status = sample.call("sink_status");
        if (done(status))
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Json poll_until_idle(Sample& sample) {
    return poll_until(sample, [](const Json& status) {
        return status["summary"]["queued"] == 0 && status["summary"]["running"] == 0 &&
               status["worker_running"] == false;
    });
}

TEST(SampleWorker, ImportsStagedFilesThroughEveryPhase) {
    Sample sample;
    Json ensured = sample.call("sink_status");
    EXPECT_EQ(ensured["summary"]["batches"], 0);
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        paths.push_back((sample.temp / ("drop/IMG_" + std::to_string(i) + ".jpg")).string());
        write_text(paths.back(), "photo " + std::to_string(i));
    }
    paths.push_back((sample.temp / "drop/again/IMG_0.jpg").string()); // same content again
    write_text(paths.back(), "photo 0");
    paths.push_back((sample.temp / "drop/letter.pdf").string());
    write_text(paths.back(), "%PDF-1.4 letter");

    // Added anyway, so that the worker meets the same content twice and skips it itself.
    Json staged = sample.call("stage_sink_files", {{"paths", paths}, {"addAnyway", true}});
    EXPECT_EQ(staged["staged_files"].size(), 8u);
    EXPECT_THAT(staged["staged_files"], Contains("IMG_0-2.jpg"));
    EXPECT_EQ(staged["summary"]["queued"], 2);
    EXPECT_EQ(staged["summary"]["remaining_files"], 8);
    EXPECT_EQ(staged["jobs"][0]["phase"], "received");

    write_text(sample.hold, "");
    EXPECT_EQ(sample.call("process_sink"), Json(nullptr));
    // Held after its first file: the run shows as active, copying, with an estimate.
    Json active = poll_until(
        sample, [](const Json& status) { return status["jobs"][0]["processed_files"] == 1; });
    EXPECT_EQ(active["worker_running"], true);
    EXPECT_EQ(active["jobs"][0]["status"], "running");
    EXPECT_EQ(active["jobs"][0]["phase"], "copying");
    EXPECT_TRUE(active["jobs"][0]["eta_seconds"].is_number());
    EXPECT_EQ(active["jobs"][1]["status"], "queued");
    EXPECT_EQ(active["summary"]["running"], 1);
    EXPECT_EQ(active["summary"]["remaining_files"], 7);
    fs::remove(sample.hold);

    Json last = poll_until_idle(sample);
    const Json& jobs = last["jobs"];
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]["kind"], "photos");
    EXPECT_EQ(jobs[0]["status"], "complete");
    EXPECT_EQ(jobs[0]["total_files"], 7);
    EXPECT_EQ(jobs[0]["processed_files"], 7);
    EXPECT_EQ(jobs[0]["copied_files"], 6);
    EXPECT_EQ(jobs[0]["skipped_files"], 1);
    EXPECT_EQ(jobs[1]["kind"], "documents");
    EXPECT_EQ(jobs[1]["copied_files"], 1);
    EXPECT_EQ(last["summary"]["ingested_files"], 7);
    EXPECT_EQ(last["summary"]["remaining_files"], 0);
    EXPECT_EQ(last["worker_running"], false);
    EXPECT_EQ(last["worker_error"], "");
    // Imported files have left the Sink; the run is in the log.
    EXPECT_TRUE(fs::is_empty(sample.installation / "sink"));
    EXPECT_THAT(read_text(sample.installation / "local/state/sink-worker.log"),
                ::testing::HasSubstr("run-finished"));
}

TEST(SampleWorker, ReportsAFailedRun) {
    Sample sample;
    fs::path export_zip = sample.temp / "WhatsApp Chat with Sam.zip";
    write_text(export_zip, "this is not a zip archive");
    sample.call("stage_sink_files", {{"paths", {export_zip.string()}}});
    EXPECT_EQ(sample.call("process_sink"), Json(nullptr));
    Json last = poll_until_idle(sample);
    const std::string reason = "WhatsApp Chat with Sam.zip is not a readable ZIP export.";
    EXPECT_EQ(last["worker_error"], reason);
    ASSERT_EQ(last["jobs"].size(), 1u);
    EXPECT_EQ(last["jobs"][0]["kind"], "whatsapp");
    EXPECT_EQ(last["jobs"][0]["status"], "failed");
    EXPECT_EQ(last["jobs"][0]["error"], reason);
    // The file stays in the Sink for the next try, and the reason is in the log.
    EXPECT_TRUE(fs::exists(sample.installation / "sink/WhatsApp Chat with Sam.zip"));
    EXPECT_THAT(read_text(sample.installation / "local/state/sink-worker.log"),
                ::testing::HasSubstr(reason));
}

TEST(SampleWorker, OpensItsSinkAndBuildsItsPortal) {
    Sample sample;
    TempFolder bin;
    make_executable(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
    sample.env.push_back("PATH=" + bin.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(sample.call("open_sink"), Json(nullptr));
    while (!fs::exists(bin / "xdg-open.args"))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_text(bin / "xdg-open.args"), (sample.installation / "sink").string() + "\n");

    auto built = run_process({.program = sample.installation / "bin/tessary", .args = {"build"}});
    ASSERT_TRUE(built && built->exit_code == 0) << (built ? built->err : built.error());
    EXPECT_THAT(read_text(sample.installation / "build/site/journey/index.html"),
                ::testing::HasSubstr("<h1>Your journey</h1>"));
}

} // namespace
} // namespace tessary
