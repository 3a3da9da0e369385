// Both sites started through the headless command runner, the way the page starts them, then
// spoken to over HTTP while the runner keeps them up.
#include "common/fs.hpp"
#include "common/json.hpp"
#include "loopback/http_client.hpp"
#include "support/runner.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tessary {
namespace {

using testing::RunnerSession;
using testing::TempFolder;
using testing::write_text;

TEST(LoopbackRunner, DemoIsServedFromTheBuildTree) {
    RunnerSession runner;
    Json answer = runner.ask({{"command", "start_demo"}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    std::string url = answer["ok"];
    // Starting again returns the same address instead of a second site, and the unknown argument
    // is ignored.
    EXPECT_EQ(runner.ask({{"command", "start_demo"}, {"args", {{"extra", 1}}}}), answer);

    auto start = testing::request(url, "GET", "/");
    EXPECT_EQ(start.status, 200);
    EXPECT_EQ(start.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(start.body.find("<html"), std::string::npos);
    EXPECT_EQ(testing::request(url, "GET", "/journey/").status, 200);
    EXPECT_EQ(testing::request(url, "GET", "/demo-manifest.json").header("Content-Type"),
              "application/json; charset=utf-8");
    auto state = testing::request(url, "GET", "/settings-api/state");
    EXPECT_EQ(state.status, 200);
    // With exceptions turned off, a body that is not JSON parses to a discarded value, so it shows
    // up as a failed expectation and not as a throw.
    EXPECT_FALSE(Json::parse(state.body, nullptr, false).is_discarded());
    EXPECT_EQ(testing::request(url, "HEAD", "/auth/api/user/info").header("Content-Length"), "128");
    EXPECT_EQ(testing::request(url, "POST", "/settings-api/state").status, 409);
}

// Every page, script, style, image and data file of the bundled demo is served, and none of them
// refers to anything outside the demo's own site.
TEST(LoopbackRunner, BundledDemoIsCompleteAndSelfContained) {
    RunnerSession runner;
    std::string url = runner.ask({{"command", "start_demo"}})["ok"];
    // The test needs this variable in its environment; the check stops it before a null pointer
    // reaches the path constructor.
    const char* source = std::getenv("TESSARY_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    fs::path demo = fs::path(source) / "demo";
    std::size_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(demo)) {
        if (!entry.is_regular_file())
            continue;
        // The path below the demo folder becomes the request target, so demo/journey/index.html is
        // asked for as /journey/index.html.
        std::string target = "/" + fs::relative(entry.path(), demo).generic_string();
        auto answer = testing::request(url, "GET", target);
        EXPECT_EQ(answer.status, 200) << target;
        EXPECT_EQ(answer.body, testing::read_text(entry.path())) << target;
        total += answer.body.size();
        for (std::string remote : {"https://", "http://", "//fonts", "//cdn"}) {
            // The loop steps over each match that begins the 26-character namespace name and stops
            // at the first other match. Reaching npos therefore means that nothing but namespace
            // names was found.
            std::size_t at = answer.body.find(remote);
            // The SVG namespace name is an identifier, not a request.
            while (at != std::string::npos &&
                   answer.body.compare(at, 26, "http://www.w3.org/2000/svg") == 0)
                at = answer.body.find(remote, at + 1);
            EXPECT_EQ(at, std::string::npos) << target << " refers to " << remote;
        }
    }
    // The sum of all served bodies keeps the bundle below 1 MiB.
    EXPECT_LT(total, 1024u * 1024u);
    // The walk above asks for file names only, so folder addresses need a check of their own. The
    // fixed list also fails when one of these pages leaves the bundle, which the walk would not
    // notice.
    for (std::string page : {"/journey/", "/timeline/", "/people/", "/places/", "/documents/",
                             "/settings/", "/api/archive.json", "/api/settings-state.json"})
        EXPECT_EQ(testing::request(url, "GET", page).status, 200) << page;
}

TEST(LoopbackRunner, LocalPortalOfAFakeInstallation) {
    TempFolder installation;
    write_text(installation / "bin/tessary",
               "#!/bin/sh\nmkdir -p build/site/journey\necho '<p>journey</p>' > "
               "build/site/journey/index.html\n");
    ::chmod((installation / "bin/tessary").c_str(), 0755);
    fs::create_directories(installation / "scripts");
    write_text(installation / "local/db/tessary.sqlite", "");

    RunnerSession runner;
    Json refused = runner.ask({{"command", "start_local_portal"}});
    // The whole answer is compared, so the wording of the error is fixed and no "ok" may stand
    // beside it.
    EXPECT_EQ(refused, Json({{"error", "invalid args `instancePath` for command "
                                       "`start_local_portal`: command start_local_portal "
                                       "missing required key instancePath"}}));
    Json answer = runner.ask(
        {{"command", "start_local_portal"}, {"args", {{"instancePath", installation.path()}}}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    std::string url = answer["ok"];
    // Sent raw to compare the answer byte for byte, header order included. The request carries no
    // Host header and is still answered.
    EXPECT_EQ(testing::send_raw(url, "GET / HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 302 Found\r\nLocation: /journey/\r\nContent-Length: 0\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(testing::request(url, "GET", "/journey/").body, "<p>journey</p>\n");
    // The lengths stand for the bodies here: changing the size of one of these answers means
    // changing its number too.
    EXPECT_EQ(testing::request(url, "GET", "/auth/api/user/info").header("Content-Length"), "132");
    EXPECT_EQ(testing::request(url, "GET", "/ingest-api/x").header("Content-Length"), "98");
    EXPECT_EQ(testing::request(url, "PUT", "/x").header("Content-Length"), "101");

    // The demo runs beside the portal.
    Json demo = runner.ask({{"command", "start_demo"}});
    ASSERT_TRUE(demo.contains("ok"));
    EXPECT_NE(demo["ok"], answer["ok"]);
    // Asked again after the demo has started, to show that the second site did not replace the
    // first.
    EXPECT_EQ(testing::request(url, "GET", "/journey/").status, 200);
}

// The peak resident memory of a process in KiB, from its VmHWM line.
long peak_memory_kib(pid_t pid) {
    // Dropping the six characters of the label leaves the padded number, and stol skips the blanks
    // and stops before the unit: "VmHWM:   51200 kB" gives 51200.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    }
    return -1;
}

// A file far larger than memory should hold (sparse, so it takes no disk) is served whole by the
// runner, its length in HEAD, and the runner's peak memory stays small.
TEST(LoopbackRunner, MultiGibFileIsServedInBoundedMemory) {
    TempFolder installation;
    write_text(installation / "bin/tessary", "#!/bin/sh\n");
    ::chmod((installation / "bin/tessary").c_str(), 0755);
    fs::create_directories(installation / "scripts");
    write_text(installation / "local/db/tessary.sqlite", "");
    // The script does nothing this time, so the test lays out the site itself.
    write_text(installation / "build/site/journey/index.html", "<p>journey</p>");
    // 3 GiB is 3,221,225,472 bytes, more than a signed 32-bit length can hold.
    const std::uint64_t size = 3ull << 30;
    const std::string first = "first bytes", last = "last bytes";
    {
        // Seeking to ten bytes before the end and writing the ten-byte mark leaves a hole that
        // reads as zeros and makes the file exactly `size` long. The block closes the stream, so
        // everything is written before the size is checked.
        std::ofstream video(installation / "build/site/video.bin", std::ios::binary);
        video << first;
        video.seekp(static_cast<std::streamoff>(size - last.size()));
        video << last;
    }
    ASSERT_EQ(fs::file_size(installation / "build/site/video.bin"), size);

    RunnerSession runner;
    Json answer = runner.ask(
        {{"command", "start_local_portal"}, {"args", {{"instancePath", installation.path()}}}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    std::string url = answer["ok"];
    EXPECT_EQ(testing::request(url, "HEAD", "/video.bin").header("Content-Length"),
              std::to_string(size));

    // The body is taken piece by piece and only counted and compared, so the test does not have to
    // hold 3 GiB either.
    testing::Connection connection(url);
    connection.send("GET /video.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string head, start, end;
    std::uint64_t body_bytes = 0, stray_pieces = 0;
    // The comparison below reads up to a whole piece from this block, so it must be at least as
    // long as the largest piece received.
    const std::string zeros(1 << 20, '\0');
    connection.receive_each([&](std::string_view piece) {
        // Once the head is stored, later pieces are not searched and count entirely as body. The
        // four characters of the blank line stay with the head.
        if (std::size_t blank; head.empty() && (blank = piece.find("\r\n\r\n")) != piece.npos) {
            head = piece.substr(0, blank + 4);
            piece.remove_prefix(blank + 4);
        }
        // Both marks come through, and nothing but zeros between them.
        while (!piece.empty()) {
            // Each round handles one region of the file. If the first piece holds 4096 body bytes,
            // 11 go to `start` and the next round compares the other 4085 with zeros.
            std::size_t take = piece.size();
            if (body_bytes < first.size()) {
                take = std::min<std::size_t>(take, first.size() - body_bytes);
                start.append(piece.substr(0, take));
            } else if (body_bytes >= size - last.size()) {
                // Takes the rest without a cap, so bytes sent beyond the expected end would make
                // `end` differ from the mark.
                end.append(piece);
            } else {
                take = std::min<std::uint64_t>(take, size - last.size() - body_bytes);
                if (std::memcmp(piece.data(), zeros.data(), take) != 0)
                    ++stray_pieces;
            }
            body_bytes += take;
            piece.remove_prefix(take);
        }
    });
    EXPECT_EQ(testing::parse_answer(head).header("Content-Length"), std::to_string(size));
    EXPECT_EQ(body_bytes, size);
    EXPECT_EQ(start, first);
    EXPECT_EQ(end, last);
    EXPECT_EQ(stray_pieces, 0u);
    // The kernel keeps the highest value reached, so one reading after the transfer is enough, as
    // long as the runner is still alive. The limit is 100 MiB, about a thirtieth of the file, so
    // holding the file in memory would exceed it.
    EXPECT_LT(peak_memory_kib(runner.pid()), 100 * 1024) << "KiB at the runner's peak";
}

} // namespace
} // namespace tessary
