// Dropped uri-lists to local paths, and the event text the page receives.
#include "app/desktop/drop_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using tessary::drag_drop_event_json;
using tessary::local_paths_from_uri_list;

// Feeds uri-list text to local_paths_from_uri_list and compares the resulting paths, order
// included, then checks the event text that drag_drop_event_json makes from paths. The list rules
// are a table of UriListCase rows, with separate tests for a long list and an empty host name.
// Event texts are parsed back as JSON before comparison, so spacing and key order do not matter.
struct UriListCase {
    std::string name;
    std::string uri_list;
    std::vector<std::string> paths;
};

TEST(DropPaths, UriListsGiveExactlyTheLocalPaths) {
    // A refused entry does not spoil the list: rows that mix bad and good entries still expect the
    // good path, such as /ok after five broken escapes. Escapes are decoded to raw bytes, so
    // %FF%FE arrives as those two bytes although they are not UTF-8.
    const std::vector<UriListCase> cases = {
        {"one file, CRLF", "file:///home/ada/notes.txt\r\n", {"/home/ada/notes.txt"}},
        {"spaces", "file:///tmp/first%20file.txt\r\n", {"/tmp/first file.txt"}},
        {"newline in a name", "file:///tmp/two%0Alines%0D.txt\r\n", {"/tmp/two\nlines\r.txt"}},
        {"UTF-8 name", "file:///tmp/%C3%BCn%C3%AF.txt", {"/tmp/\xC3\xBCn\xC3\xAF.txt"}},
        {"bytes that are not UTF-8", "file:///tmp/%FF%FE-raw", {"/tmp/\xFF\xFE-raw"}},
        {"unescaped UTF-8 kept", "file:///tmp/caf\xC3\xA9", {"/tmp/caf\xC3\xA9"}},
        {"escaped ? and #", "file:///tmp/what%3F%23.txt", {"/tmp/what?#.txt"}},
        {"localhost", "file://localhost/srv/a", {"/srv/a"}},
        {"this machine's name", "file://atlas/srv/a", {"/srv/a"}},
        {"upper-case scheme and host", "FILE://LocalHost/srv/a", {"/srv/a"}},
        {"no authority", "file:/srv/a", {"/srv/a"}},
        {"order kept, LF only, blank lines and comments skipped",
         "# from a file manager\nfile:///a\n\n  file:///b  \r\n#file:///c\nfile:///d",
         {"/a", "/b", "/d"}},
        {"other machines and schemes left out",
         "file://nas/share/a\r\nhttp://example.com/b\r\nsmb://nas/share/c\r\ntrash:///d\r\n"
         "mailto:ada@example.com\r\nfile:///kept\r\n",
         {"/kept"}},
        {"escapes that would change the path refused",
         "file:///tmp/a%2Fb\r\nfile:///tmp/nul%00\r\nfile:///tmp/bad%G1\r\nfile:///tmp/cut%4\r\n"
         "file:///tmp/cut%\r\nfile:///ok\r\n",
         {"/ok"}},
        {"raw query or fragment refused", "file:///tmp/a?b\r\nfile:///tmp/a#b\r\n", {}},
        {"relative or empty refused", "file:tmp/a\r\nfile://\r\nfile:\r\nfile://localhost\r\n", {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_paths_from_uri_list(c.uri_list, "atlas"), c.paths) << c.name;
    }
}

TEST(DropPaths, HundredsOfFilesKeepTheirOrder) {
    std::string uri_list;
    std::vector<std::string> expected;
    // Input and expectation grow in the same pass, so entry 42 pairs "holiday%2042.jpg" with
    // "holiday 42.jpg" and any loss or swap shows.
    for (int i = 0; i < 700; ++i) {
        uri_list += "file:///home/ada/Pictures/holiday%20" + std::to_string(i) + ".jpg\r\n";
        expected.push_back("/home/ada/Pictures/holiday " + std::to_string(i) + ".jpg");
    }
    EXPECT_EQ(local_paths_from_uri_list(uri_list, ""), expected);
}

TEST(DropPaths, AnEmptyHostNameMatchesNoNamedHost) {
    EXPECT_TRUE(local_paths_from_uri_list("file://atlas/a", "").empty());
}

TEST(DropEvent, CarriesPathsOnlyOnDrop) {
    using nlohmann::json;
    EXPECT_EQ(json::parse(drag_drop_event_json("enter", {})), json::parse(R"({"type":"enter"})"));
    // A path is passed on purpose: a "paths" key in the result would make the two objects unequal.
    EXPECT_EQ(json::parse(drag_drop_event_json("leave", {"/ignored"})),
              json::parse(R"({"type":"leave"})"));
    // The \n in the raw string is JSON's own escape and parses to the real newline that the C++
    // literal holds.
    EXPECT_EQ(json::parse(drag_drop_event_json("drop", {"/a b", "/c\nd"})),
              json::parse(R"({"type":"drop","paths":["/a b","/c\nd"]})"));
}

TEST(DropEvent, IsAsciiScriptSafeAndKeepsPathsThatAreNotUtf8) {
    // U+2028 must be escaped inside a script; a path that is not UTF-8 travels as its file URI.
    std::string text = drag_drop_event_json("drop", {"/x\xE2\x80\xA8y", "/tmp/caf\xE9 1.txt"});
    // The loop variable is unsigned because plain char may be signed; bytes from 0x80 up would
    // then be negative and pass the comparison.
    for (unsigned char c : text)
        EXPECT_LT(c, 0x80) << text;
    auto event = nlohmann::json::parse(text);
    EXPECT_EQ(event["paths"][0], "/x\xE2\x80\xA8y");
    // The lone byte E9 becomes %E9, and the space has to be escaped too, as %20, because the whole
    // path is now a URI.
    EXPECT_EQ(event["paths"][1], "file:///tmp/caf%E9%201.txt");
}

} // namespace
