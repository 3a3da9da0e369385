// The local portal: resolving and generating, reuse and replacement, the build tool's failure
// texts, and every row of the routing table over real loopback sockets. The installation is a
// small fake made in a temporary folder; its tool is a shell script.
#include "common/fs.hpp"
#include "loopback/local_portal.hpp"
#include "loopback/route_check.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tessary {
namespace {

using testing::check_routes;
using testing::TempFolder;
using testing::write_text;

// A ready installation whose `bin/tessary build` (run from the installation folder) writes the
// portal pages and counts its runs in build-runs.
struct FakeInstallation {
    TempFolder folder;
    // The canonical form of the folder. The registry key and the tool path in error texts are
    // compared with it, so a temporary folder reached through a link would not match without this
    // step.
    fs::path root;

    // The body is appended to a fixed script head; an empty one selects the default, which writes
    // the journey page.
    explicit FakeInstallation(std::string tool_body = "") {
        if (tool_body.empty())
            tool_body = "mkdir -p build/site/journey\n"
                        "echo journey > build/site/journey/index.html\n";
        // The run is recorded before the argument check and the body, so runs that fail are
        // counted too. The script uses relative paths, so it works only when started in the
        // installation folder.
        write_tool("#!/bin/sh\n"
                   "echo run >> build-runs\n"
                   "[ \"$1\" = build ] || { echo \"unexpected $1\" >&2; exit 3; }\n" +
                   tool_body);
        fs::create_directories(folder / "scripts");
        // An empty file will do, but it must exist: without it the installation is reported as not
        // ready.
        write_text(folder / "local/db/tessary.sqlite", "");
        root = *canonical_path(folder.path());
    }
    // Replaces the whole script, so a test that calls this directly gets no run counter unless its
    // own text has one. The mode is set after writing because the tool must be executable to be
    // started.
    void write_tool(const std::string& script) {
        write_text(folder / "bin/tessary", script);
        ::chmod((folder / "bin/tessary").c_str(), 0755);
    }
    std::string path() const { return root.string(); }
    std::string tool() const { return (root / "bin/tessary").string(); }
    // Each run appends one line, so newlines equal runs. A test that expects 0 relies on a missing
    // build-runs file being read as empty text.
    int build_runs() const {
        std::string runs = testing::read_text(root / "build-runs");
        return static_cast<int>(std::count(runs.begin(), runs.end(), '\n'));
    }
    // Fills every root the portal serves from. The journey page is among the files, so a start
    // after this call has no need to run the tool.
    void add_site() {
        write_text(root / "build/site/index.html", "site home");
        write_text(root / "build/site/journey/index.html", "journey");
        write_text(root / "build/site/page.html", "page");
        // A folder with the same name as the shared script below: /theme.js must give the script
        // and /theme.js/ this folder's index.
        write_text(root / "build/site/theme.js/index.html", "site theme folder");
        // Shows that only paths below /auth/ belong to the home server; /auth itself is an
        // ordinary site file.
        write_text(root / "build/site/auth", "auth file");
        write_text(root / "catalog/api/list.json", "[1]");
        write_text(root / "catalog/api/index.html", "api index");
        write_text(root / "apps/shared/theme.js", "theme()");
        write_text(root / "apps/shared/freshness.js", "fresh()");
        write_text(root / "apps/shared/i18n/en.json", "{\"en\":1}");
        write_text(root / "docs/assets/brand/logo.svg", "<svg/>");
        // Lies in the installation but outside the served folders, so the rows with dot segments
        // aim at a file that really exists.
        write_text(root / "secret.txt", "SECRET");
    }
};

const std::string owner =
    R"({"status":"OK","data":{"username":"owner","display_name":"This computer","groups":["admins"],"has_totp":false,"has_webauthn":false}})";
// Sent with 404 for paths of services the portal does not run, while an ordinary missing page gets
// the plain text answer.
const std::string home_server_only =
    R"({"error":"This service runs on a home server. The local portal serves your generated pages only."})";
// Sent with 405 for a refused method whatever the path, even for the user info address that GET
// can read.
const std::string read_only =
    R"({"error":"The local portal serves your generated pages read-only. Live editing needs a home server."})";
const std::string json = "application/json; charset=utf-8";
const std::string plain = "text/plain; charset=utf-8";

TEST(LocalPortalRoutes, EveryRowWithAllRootsPresent) {
    FakeInstallation installation;
    installation.add_site();
    LocalPortals portals;
    auto url = start_local_portal(portals, installation.path());
    ASSERT_TRUE(url) << url.error();
    // The method is checked first and by case, so head is refused. /settings-apix shows that the
    // prefix is plain text, as in the demo. Dot segments are refused rather than resolved:
    // /api/../page.html gets 404 although page.html exists in the site. A query does not change
    // which file is chosen, so /theme.js?v=2 is still the shared script, but a trailing slash
    // does.
    check_routes(*url,
                 {
                     {"POST", "/auth/api/user/info", 405, json, read_only},
                     {"DELETE", "/page.html", 405, json, read_only},
                     {"head", "/page.html", 405, json, read_only},
                     {"GET", "/auth/api/user/info", 200, json, owner},
                     {"GET", "/auth/api/user/info/", 200, json, owner},
                     {"GET", "/auth/api/user/info?x=1", 200, json, owner},
                     {"GET", "/auth/other", 404, json, home_server_only},
                     {"GET", "/settings-api/state", 404, json, home_server_only},
                     {"GET", "/settings-apix", 404, json, home_server_only},
                     {"GET", "/ingest-api", 404, json, home_server_only},
                     {"GET", "/auth", 200, "application/octet-stream", "auth file"},
                     {"GET", "/auth/", 404, plain, "Not found"},
                     {"GET", "/api/list.json", 200, json, "[1]"},
                     {"GET", "/api/", 200, "text/html; charset=utf-8", "api index"},
                     {"GET", "/api/%2e%2e/secret.txt", 404, plain, "Not found"},
                     {"GET", "/api/../page.html", 404, plain, "Not found"},
                     {"GET", "/theme.js", 200, "text/javascript; charset=utf-8", "theme()"},
                     {"GET", "/theme.js?v=2", 200, "text/javascript; charset=utf-8", "theme()"},
                     {"GET", "/freshness.js", 200, "text/javascript; charset=utf-8", "fresh()"},
                     {"GET", "/i18n/en.json", 200, json, "{\"en\":1}"},
                     {"GET", "/theme.js/", 200, "text/html; charset=utf-8", "site theme folder"},
                     {"GET", "/assets/logo.svg", 200, "image/svg+xml", "<svg/>"},
                     {"GET", "/assets/../../secret.txt", 404, plain, "Not found"},
                     {"GET", "/", 200, "text/html; charset=utf-8", "site home"},
                     {"GET", "/journey/", 200, "text/html; charset=utf-8", "journey"},
                     {"GET", "/journey", 404, plain, "Not found"},
                     {"GET", "/page.html", 200, "text/html; charset=utf-8", "page"},
                     {"GET", "/%2e%2e/secret.txt", 404, plain, "Not found"},
                     {"GET", "/missing", 404, plain, "Not found"},
                 });
}

TEST(LocalPortalRoutes, AbsentRootsAndTheJourneyRedirect) {
    FakeInstallation installation;
    installation.add_site();
    fs::remove_all(installation.root / "catalog");
    fs::remove_all(installation.root / "apps");
    fs::remove_all(installation.root / "docs");
    fs::remove(installation.root / "build/site/index.html");
    // A decoy: with the catalog gone, /api/list.json must be a 404 and not fall back to this copy
    // in the site folder.
    write_text(installation.root / "build/site/api/list.json", "site copy");
    LocalPortals portals;
    auto url = start_local_portal(portals, installation.path());
    ASSERT_TRUE(url) << url.error();
    check_routes(*url, {
                           {"GET", "/api/list.json", 404, plain, "Not found"},
                           {"GET", "/api/", 404, plain, "Not found"},
                           {"GET", "/theme.js", 404, plain, "Not found"},
                           {"GET", "/i18n/en.json", 404, plain, "Not found"},
                           {"GET", "/assets/logo.svg", 404, plain, "Not found"},
                           {"GET", "/journey/", 200, "text/html; charset=utf-8", "journey"},
                           {"GET", "/journey", 404, plain, "Not found"},
                           {"GET", "/index.html", 404, plain, "Not found"},
                       });
    // The full answer byte for byte, including header order. It has no body, so GET and HEAD must
    // give the same bytes.
    const std::string redirect =
        "HTTP/1.1 302 Found\r\nLocation: /journey/\r\nContent-Length: 0\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    // Once the query is cut off, each target is nothing but slashes: ///?a=b leaves ///, which
    // counts as the root.
    for (std::string target : {"/", "//", "/?x", "///?a=b"}) {
        for (std::string method : {"GET", "HEAD"}) {
            EXPECT_EQ(testing::send_raw(*url, method + " " + target + " HTTP/1.1\r\n\r\n"),
                      redirect)
                << method << " " << target;
        }
    }
}

TEST(LocalPortalStart, PagesAreGeneratedOnlyWhenTheJourneyPageIsMissing) {
    FakeInstallation installation;
    LocalPortals portals;
    // No journey page exists yet, so this start has to run the tool once before it can serve.
    auto first = start_local_portal(portals, installation.path());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(installation.build_runs(), 1);
    // The newline comes from echo in the default script; add_site, not used here, writes the page
    // without one.
    EXPECT_EQ(testing::request(*first, "GET", "/journey/").body, "journey\n");

    // Same installation, live server: the same address and no new run.
    EXPECT_EQ(start_local_portal(portals, installation.path() + "/"), first);
    EXPECT_EQ(installation.build_runs(), 1);

    // A dead server is replaced; the journey page exists now, so the tool is not run again even
    // though other generated files are missing.
    portals.entry->server.stop->store(true);
    // The stop flag is already set when this connection wakes the loop; in the other order the
    // loop could miss it and the wait below would not end. The connection stays open until the
    // test is over.
    testing::Connection wake(*first);
    while (portals.entry->server.running->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second = start_local_portal(portals, installation.path());
    ASSERT_TRUE(second) << second.error();
    // The new server listens on another port, so the dead one's address is not handed out again.
    EXPECT_NE(second, first);
    EXPECT_EQ(installation.build_runs(), 1);
}

TEST(LocalPortalStart, AnotherInstallationReplacesThePortalEvenWhenItFails) {
    FakeInstallation a;
    // This tool writes its reason to the error output and exits with 1; the start returns that
    // text without the final newline.
    FakeInstallation b("echo 'the catalog is locked' >&2\nexit 1\n");
    LocalPortals portals;
    auto url_a = start_local_portal(portals, a.path());
    ASSERT_TRUE(url_a);
    EXPECT_EQ(start_local_portal(portals, b.path()), fail("the catalog is locked"));
    // The first portal is given up before the second is known to work, so a failed switch leaves
    // no entry at all.
    EXPECT_FALSE(portals.entry.has_value());
    // A refused connection shows that the old listening socket is closed, not merely forgotten by
    // the registry.
    EXPECT_FALSE(testing::Connection(*url_a).connected());

    // The repaired tool creates an empty page, which is enough: the page has to exist, not to have
    // content.
    b.write_tool("#!/bin/sh\nmkdir -p build/site/journey && : > build/site/journey/index.html\n");
    auto url_b = start_local_portal(portals, b.path());
    ASSERT_TRUE(url_b) << url_b.error();
    // The key is the canonical installation path, which lets spellings such as one with a trailing
    // slash find the same entry.
    EXPECT_EQ(portals.entry->key, b.root);
    EXPECT_EQ(testing::request(*url_b, "GET", "/journey/").status, 200);
}

TEST(LocalPortalStart, BuildToolFailuresNameTheirCause) {
    const std::string not_generated = "This installation's portal pages haven't been generated "
                                      "yet. From a terminal, run: tessary build";
    struct Case {
        std::string name;
        std::string tool_body;
        // A function rather than a text, because some messages contain the tool's path, known only
        // once the case's installation has been made.
        std::function<std::string(const FakeInstallation&)> error;
    };
    // Text on the error output wins once trimmed; if nothing is left, the message names the tool
    // instead, whether it exited with 7 or was killed. The octal byte 377 cannot occur in UTF-8
    // and becomes the replacement character, bytes ef bf bd. Exit code 0 is not enough by itself:
    // the journey page is still missing, so the start fails with advice to run the build.
    const std::vector<Case> cases = {
        {"error output is trimmed", "printf '\\n  pages failed: disk full \\n\\n' >&2\nexit 2\n",
         [](const auto&) { return std::string("pages failed: disk full"); }},
        {"invalid UTF-8 is replaced", "printf 'bad \\377 byte' >&2\nexit 1\n",
         [](const auto&) { return std::string("bad \xef\xbf\xbd byte"); }},
        {"white space only", "printf ' \\n\\t ' >&2\nexit 1\n",
         [](const FakeInstallation& i) { return i.tool() + " stopped before Tessary was ready."; }},
        {"silent failure", "exit 7\n",
         [](const FakeInstallation& i) { return i.tool() + " stopped before Tessary was ready."; }},
        {"killed by a signal", "kill -9 $$\n",
         [](const FakeInstallation& i) { return i.tool() + " stopped before Tessary was ready."; }},
        {"success without pages", "exit 0\n", [&](const auto&) { return not_generated; }},
    };
    for (const auto& c : cases) {
        FakeInstallation installation(c.tool_body);
        LocalPortals portals;
        EXPECT_EQ(start_local_portal(portals, installation.path()), fail(c.error(installation)))
            << c.name;
        EXPECT_FALSE(portals.entry.has_value()) << c.name;
    }

    // With no execute bit the tool cannot be started at all, which has its own text, unlike a tool
    // that starts and then fails.
    FakeInstallation not_executable;
    ::chmod((not_executable.root / "bin/tessary").c_str(), 0644);
    LocalPortals portals;
    auto refused = start_local_portal(portals, not_executable.path());
    // Must hold before error() is read, since a successful result has no error to show.
    ASSERT_FALSE(refused);
    // Only the beginning is compared; the reason after the colon is left open.
    EXPECT_TRUE(refused.error().starts_with("Could not start " + not_executable.tool() + ": "))
        << refused.error();
}

TEST(LocalPortalStart, UnresolvedInstallationsKeepTheirOwnTexts) {
    FakeInstallation installation;
    // The rest of the installation stays in place, so the missing database alone makes it not
    // ready.
    fs::remove(installation.root / "local/db/tessary.sqlite");
    LocalPortals portals;
    EXPECT_EQ(start_local_portal(portals, installation.path()),
              fail("This Tessary installation is not ready yet."));
    EXPECT_EQ(start_local_portal(portals, installation.path() + "/nowhere"),
              fail("Could not find this Tessary installation."));
    // There is no journey page here either, so a count of 0 shows that both failures came before
    // the portal tried to generate any.
    EXPECT_EQ(installation.build_runs(), 0);
}

TEST(LocalPortalStart, HolderLeavingByAnExceptionMakesTheRegistryUnusable) {
    FakeInstallation installation;
    LocalPortals portals;
    try {
        // The guard must be alive when the exception is thrown: its destructor then runs during
        // unwinding, which is what marks the registry.
        RegistryGuard guard(portals.lock, portals.poisoned);
        throw std::runtime_error("body failed while holding the lock");
    } catch (const std::runtime_error&) {
    }
    // The installation is ready and its tool works, so only the marked registry can cause this
    // error.
    EXPECT_EQ(start_local_portal(portals, installation.path()),
              fail("Could not read the local portal state."));
}

} // namespace
} // namespace tessary
