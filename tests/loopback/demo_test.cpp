// The demo site: its start command's reuse and failure rules, and every row of its routing table
// over real loopback sockets.
#include "common/fs.hpp"
#include "loopback/demo.hpp"
#include "loopback/route_check.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using testing::TempFolder;
using testing::write_text;

// The same text is written to the state file and expected back as the body, so the route table
// also shows that the file is sent unchanged.
const std::string state_json = R"({"recorded":"test","settings":{"A":"1"}})";

// A resource folder holding a small demo.
struct DemoFolder {
    // Tests declare this fixture before their DemoServers, and locals are destroyed in reverse
    // order, so the servers go away while the files still exist.
    TempFolder resources;
    DemoFolder() {
        // The start page and the manifest are both needed for a start; without either one it fails
        // as incomplete.
        write_text(resources / "demo/index.html", "<h1>demo start</h1>");
        write_text(resources / "demo/demo-manifest.json", R"({"name":"test demo"})");
        write_text(resources / "demo/api/settings-state.json", state_json);
        write_text(resources / "demo/journey/index.html", "journey");
        // Sits beside demo rather than in it, so a request for /%2e%2e/secret.txt would find a
        // real file if the server decoded the dots and climbed out.
        write_text(resources / "secret.txt", "SECRET");
    }
    fs::path demo() const { return resources / "demo"; }
    // Yields the resource folder, and start_demo finds demo below it. The path is captured by
    // value, so the returned function does not depend on this object.
    std::function<Result<fs::path>()> lookup() const {
        return [path = resources.path()]() -> Result<fs::path> { return path; };
    }
};

// Polls every 5 ms with no time limit, so the stop flag must be set and the loop woken first, or
// the test hangs.
void wait_until_stopped(const LoopbackServer& server) {
    while (server.running->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Ends a server's accept loop without destroying the record, as a failed accept would.
void end_accept_loop(LoopbackServer& server) {
    // The flag goes up before the connection is made: a loop woken first could find it still clear
    // and go back to waiting, and the wait below would not end.
    server.stop->store(true);
    testing::Connection wake(server.url); // wakes the idle loop, which then sees the flag
    wait_until_stopped(server);
}

TEST(DemoRoutes, EveryRowAnswersAsDescribed) {
    DemoFolder folder;
    DemoServers demos;
    auto url = start_demo(demos, folder.lookup());
    ASSERT_TRUE(url) << url.error();
    const std::string json = "application/json; charset=utf-8";
    const std::string read_only = R"({"error":"This bundled demo is read-only."})";
    const std::string owner =
        R"({"status":"OK","data":{"username":"demo","display_name":"Demo owner","groups":["admins"],"has_totp":false,"has_webauthn":false}})";
    const std::string network =
        R"({"values":{"DOMAIN":"archive.demo.invalid","SITE_URL":"","EMAIL":"owner@archive.demo.invalid","WG_ENABLED":"1","WG_PORT":"51820"},"dns_env_vars":[]})";
    const std::string queue_status =
        R"({"status":"error","message":"The bundled demo is read-only."})";
    // Under the /settings-api and /ingest-api prefixes POST and PUT get 409; elsewhere a refused
    // method gets 405. Prefixes are compared as plain text and by case: /settings-apix still
    // matches, while /SETTINGS-API/state is just a missing file. Methods are case-sensitive too,
    // so get is refused. Trailing slashes are ignored for the fixed answers but matter for files:
    // /journey/ is served and /journey is not. An id is needed after queue/, or the request falls
    // to the 409.
    testing::check_routes(
        *url, {
                  {"POST", "/settings-api/state", 409, json, read_only},
                  {"POST", "/settings-api?x=1", 409, json, read_only},
                  {"PUT", "/settings-apix", 409, json, read_only},
                  {"POST", "/ingest-api/upload", 409, json, read_only},
                  {"POST", "/settings-api/queue/42", 409, json, read_only},
                  {"POST", "/index.html", 405, json, R"({"error":"Method not allowed."})"},
                  {"DELETE", "/anything", 405, json, R"({"error":"Method not allowed."})"},
                  {"POST", "/settings", 405, json, R"({"error":"Method not allowed."})"},
                  {"POST", "/auth/api/user/info", 405, json, R"({"error":"Method not allowed."})"},
                  {"get", "/index.html", 405, json, R"({"error":"Method not allowed."})"},
                  {"GET", "/auth/api/user/info", 200, json, owner},
                  {"GET", "/auth/api/user/info///?x=1", 200, json, owner},
                  {"GET", "/settings-api/state", 200, json, state_json},
                  {"GET", "/settings-api/state/", 200, json, state_json},
                  {"GET", "/settings-api/network", 200, json, network},
                  {"GET", "/settings-api/coach_list", 200, json, R"({"pending":[],"approved":[]})"},
                  {"GET", "/settings-api/drift_queue", 200, json, R"({"groups":[]})"},
                  {"GET", "/settings-api/review_queue", 200, json,
                   R"({"items":[],"category_labels":{}})"},
                  {"GET", "/settings-api/queue/42", 200, json, queue_status},
                  {"GET", "/settings-api/queue/", 409, json, read_only},
                  {"GET", "/settings-api/other", 409, json, read_only},
                  {"GET", "/settings-api", 409, json, read_only},
                  {"GET", "/settings-apix", 409, json, read_only},
                  {"GET", "/ingest-api", 409, json, read_only},
                  {"GET", "/SETTINGS-API/state", 404, "text/plain; charset=utf-8", "Not found"},
                  {"GET", "/auth/other", 404, "text/plain; charset=utf-8", "Not found"},
                  {"GET", "/", 200, "text/html; charset=utf-8", "<h1>demo start</h1>"},
                  {"GET", "/?from=page", 200, "text/html; charset=utf-8", "<h1>demo start</h1>"},
                  {"GET", "/journey/", 200, "text/html; charset=utf-8", "journey"},
                  {"GET", "/journey", 404, "text/plain; charset=utf-8", "Not found"},
                  {"GET", "/demo-manifest.json", 200, json, R"({"name":"test demo"})"},
                  {"GET", "/%2e%2e/secret.txt", 404, "text/plain; charset=utf-8", "Not found"},
              });
}

TEST(DemoRoutes, DocumentedBodyLengths) {
    DemoFolder folder;
    DemoServers demos;
    auto url = start_demo(demos, folder.lookup());
    ASSERT_TRUE(url);
    // Each number counts the bytes of a whole body: {"groups":[]} is 1 + 8 + 1 + 2 + 1 = 13.
    // Changing an answer's text means changing its number here.
    const std::vector<std::pair<std::string, std::string>> lengths = {
        {"/auth/api/user/info", "128"},      {"/settings-api/coach_list", "28"},
        {"/settings-api/drift_queue", "13"}, {"/settings-api/review_queue", "33"},
        {"/settings-api/queue/1", "61"},     {"/settings-api/x", "43"}};
    // header() gives nothing when the field is absent, so an answer without Content-Length fails
    // as well as one with a wrong value.
    for (const auto& [target, length] : lengths)
        EXPECT_EQ(testing::request(*url, "HEAD", target).header("Content-Length"), length)
            << target;
    // Outside the API prefixes PATCH gets the 405 body: 10 bytes before the message, 19 in it and
    // 2 after it make 31.
    EXPECT_EQ(testing::request(*url, "PATCH", "/x").header("Content-Length"), "31");
}

TEST(DemoRoutes, MissingStateFileIs500Json) {
    DemoFolder folder;
    // Removed before the start, which still succeeds: a start does not insist on the state file,
    // and its absence shows only when the route is asked for.
    fs::remove(folder.demo() / "api/settings-state.json");
    DemoServers demos;
    auto url = start_demo(demos, folder.lookup());
    ASSERT_TRUE(url);
    testing::check_routes(*url,
                          {{"GET", "/settings-api/state/", 500, "application/json; charset=utf-8",
                            R"({"error":"The bundled demo state is unavailable."})"}});
}

TEST(DemoStart, LiveServerIsReusedAndDeadOneReplaced) {
    DemoFolder folder;
    DemoServers demos;
    auto first = start_demo(demos, folder.lookup());
    ASSERT_TRUE(first);
    auto second = start_demo(demos, folder.lookup());
    EXPECT_EQ(second, first);

    // Without a manifest a new start fails, yet the live server is still reused and answers.
    fs::remove(folder.demo() / "demo-manifest.json");
    // Reuse has to be decided before the demo files are checked; the other order would give the
    // incomplete error here.
    EXPECT_EQ(start_demo(demos, folder.lookup()), first);
    EXPECT_EQ(testing::request(*first, "GET", "/").status, 200);

    // The entry stays in the registry with its running flag down, which is the state the next
    // start must recognise as dead.
    end_accept_loop(demos.entry->server);
    EXPECT_EQ(start_demo(demos, folder.lookup()),
              fail("The bundled Tessary demo is incomplete. Reinstall the latest version."));
    // The dead entry is dropped even though nothing could replace it.
    EXPECT_FALSE(demos.entry.has_value());

    // An empty JSON object is enough, since a start does not need the manifest to hold a name.
    write_text(folder.demo() / "demo-manifest.json", "{}");
    auto third = start_demo(demos, folder.lookup());
    ASSERT_TRUE(third);
    EXPECT_NE(third, first);
    EXPECT_EQ(testing::request(*third, "GET", "/").status, 200);
}

TEST(DemoStart, FailuresNameTheirCause) {
    struct Case {
        std::string name;
        // Runs on a complete demo before the start, so the damage is the one thing wrong with it.
        std::function<void(const fs::path& resources)> damage;
        std::string error;
    };
    const std::string incomplete =
        "The bundled Tessary demo is incomplete. Reinstall the latest version.";
    const std::vector<Case> cases = {
        {"no demo folder", [](const fs::path& r) { fs::remove_all(r / "demo"); },
         "This installer does not contain the Tessary demo. Reinstall the latest version."},
        {"no index", [](const fs::path& r) { fs::remove(r / "demo/index.html"); }, incomplete},
        {"manifest is a folder",
         [](const fs::path& r) {
             // A folder with the right name exists but is no regular file, so a bare existence
             // test would let it pass.
             fs::remove(r / "demo/demo-manifest.json");
             fs::create_directory(r / "demo/demo-manifest.json");
         },
         incomplete},
        {"dangling index link",
         [](const fs::path& r) {
             // gone.html is never created: the link itself is there, but what it points to is not,
             // so the check has to follow the link.
             fs::remove(r / "demo/index.html");
             fs::create_symlink(r / "gone.html", r / "demo/index.html");
         },
         incomplete},
    };
    for (const auto& c : cases) {
        // Folder and registry are new for each case, so damage does not add up and there is no
        // earlier server to reuse.
        DemoFolder folder;
        c.damage(folder.resources.path());
        DemoServers demos;
        EXPECT_EQ(start_demo(demos, folder.lookup()), fail(c.error)) << c.name;
        EXPECT_FALSE(demos.entry.has_value()) << c.name;
    }

    DemoServers demos;
    // The lookup's own error text is kept and placed after a fixed prefix.
    auto no_folder = []() -> Result<fs::path> { return fail("No such file or directory"); };
    EXPECT_EQ(start_demo(demos, no_folder),
              fail("Could not locate the bundled demo: No such file or directory"));
}

TEST(DemoStart, DemoFolderReachedThroughALinkIsServed) {
    DemoFolder folder;
    TempFolder elsewhere;
    // The real files lie outside elsewhere, so a containment check against the unresolved path
    // would refuse them.
    fs::create_directory_symlink(folder.demo(), elsewhere / "demo");
    DemoServers demos;
    auto url = start_demo(demos, [&]() -> Result<fs::path> { return elsewhere.path(); });
    ASSERT_TRUE(url);
    EXPECT_EQ(testing::request(*url, "GET", "/journey/").body, "journey");
}

TEST(DemoStart, HolderLeavingByAnExceptionMakesTheRegistryUnusable) {
    DemoFolder folder;
    DemoServers demos;
    try {
        // The guard receives the poisoned flag along with the lock, and its destructor runs while
        // the exception unwinds this block.
        RegistryGuard guard(demos.lock, demos.poisoned);
        throw std::runtime_error("body failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
    // The folder is complete, so the failure comes from the registry: a start reports it rather
    // than go on with state that may be half changed.
    EXPECT_EQ(start_demo(demos, folder.lookup()), fail("Could not read the local demo state."));
    EXPECT_FALSE(demos.entry.has_value());
}

} // namespace
} // namespace tessary
