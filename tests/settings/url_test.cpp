// The URL parser against the web-platform-tests data (every case without a base URL) and a few
// tables for the parts that are easy to get subtly wrong.
#include "settings/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tessary::url::parse;
using tessary::url::parse_host;

// The repository's own copy first, so a clean clone needs nothing else; then the shared copy.
fs::path wpt_file(const std::string& name) {
    // Order matters here, because the search loop below returns the first candidate that exists.
    // Each entry is only a guess at a place, and none is checked until then.
    std::vector<fs::path> candidates;
    // getenv gives null for an unset variable, so an unset TESSARY_SOURCE_DIR adds no candidate
    // instead of building a path from null.
    if (const char* source = std::getenv("TESSARY_SOURCE_DIR")) {
        candidates.push_back(fs::path(source) / "tests/data/wpt-url" / name);
    }
    // Two parent_path calls climb from tests/settings/url_test.cpp to tests, so this candidate
    // works without any environment variable. If the compiler was given a relative path, __FILE__
    // is relative too and depends on the working directory.
    candidates.push_back(fs::path(__FILE__).parent_path().parent_path() / "data/wpt-url" / name);
    if (const char* shared = std::getenv("TESSARY_SHARED_DIR")) {
        candidates.push_back(fs::path(shared) / "testdata/wpt-url" / name);
    }
    for (const auto& candidate : candidates) {
        if (fs::exists(candidate)) {
            return candidate;
        }
    }
    // An empty path is the signal for "not found"; load_wpt tests for it before opening anything.
    return {};
}

// A missing data file is reported as a failure without throwing, and the empty array returned then
// makes the callers' loops run zero times. The test is therefore marked failed rather than passing
// quietly because it had nothing to check.
nlohmann::json load_wpt(const std::string& name) {
    const fs::path path = wpt_file(name);
    if (path.empty()) {
        ADD_FAILURE() << "cannot find " << name;
        return nlohmann::json::array();
    }
    std::ifstream in(path);
    // Malformed JSON makes parse throw, which ends the calling test as a failure.
    return nlohmann::json::parse(in);
}

// toascii.json cases whose answer depends on the Unicode version of the IDNA mapping table. The
// system ICU (72) implements UTS #46 for Unicode 15.0; these cases expect the 15.1 or 16.0 table.
const std::map<std::string, std::string> kNewerIdnaTable = {
    {"look\u180eout.net", "U+180E is ignored from Unicode 16.0 on; disallowed in 15.0"},
    {"look\u206bout.net", "U+206B is ignored from Unicode 16.0 on; disallowed in 15.0"},
    {"\u04c0.com", "U+04C0 maps to U+04CF from Unicode 16.0 on; disallowed in 15.0"},
    {"\U0002f868.com", "U+2F868 maps to U+36FC from Unicode 16.0 on; disallowed in 15.0"},
    {"\u2183.com", "U+2183 maps to U+2184 from Unicode 16.0 on; disallowed in 15.0"},
    {"\u1e9e.com", "U+1E9E maps to U+00DF from Unicode 15.1 on; to \"ss\" in 15.0"},
    {"\u1e9e.foo.com", "U+1E9E maps to U+00DF from Unicode 15.1 on; to \"ss\" in 15.0"},
};

// urltestdata.json cases that this copy of the data still expects to parse: UTS #46 refuses an
// "xn--" label that decodes to nothing from Unicode 15.1 on, and current URL parsers (and newer
// web-platform-tests) refuse these addresses.
const std::map<std::string, std::string> kRefusedSinceUnicode15_1 = {
    {"https://xn--/", "the label \"xn--\" decodes to nothing"},
    {"file://xn--/p", "the label \"xn--\" decodes to nothing"},
};

// Dumping the text as a JSON string puts it in quotes and escapes control characters, so a tab or
// newline in an input stays visible in the failure message.
std::string describe(const std::string& input) {
    return nlohmann::json(input).dump();
}

// Mismatches are recorded with ADD_FAILURE and the loop goes on, so one run lists every differing
// case instead of stopping at the first.
TEST(UrlWptData, EveryCaseWithoutBaseParsesToItsHref) {
    const auto data = load_wpt("urltestdata.json");
    int passed = 0, total = 0;
    for (const auto& entry : data) {
        // Entries that are not objects carry no case. The presence of "base" is tested before it
        // is read, because operator[] on a const object must not be given a missing key.
        if (!entry.is_object() || !entry.contains("base") || !entry["base"].is_null()) {
            continue;
        }
        const std::string input = entry["input"];
        // A case is expected to fail either because the data flags it, with an absent flag
        // counting as false, or because the table above overrides the data.
        const bool expect_failure =
            entry.value("failure", false) || kRefusedSinceUnicode15_1.contains(input);
        ++total;
        const auto url = parse(input);
        if (expect_failure) {
            if (url) {
                ADD_FAILURE() << describe(input) << " should fail, got " << url->href();
                continue;
            }
        } else {
            // The href is read only on this branch: a case that must fail need not have one, and
            // reading a missing key from a const object is not allowed.
            const std::string href = entry["href"];
            if (!url) {
                ADD_FAILURE() << describe(input) << " failed, expected " << href;
                continue;
            }
            if (url->href() != href) {
                ADD_FAILURE() << describe(input) << " gave " << url->href() << ", expected "
                              << href;
                continue;
            }
        }
        // Reached only when the parser and the expectation agree, whether both refuse the input or
        // both give the same href; each mismatch above leaves through continue.
        ++passed;
    }
    RecordProperty("passed", passed);
    std::cout << "wpt base-null cases passed: " << passed << " of " << total << "\n";
    // Guards against a data file that loads but holds few usable cases, or a filter that drops too
    // many. It counts the cases tried, not those passed.
    EXPECT_GT(total, 500);
}

// A serialised address must be a fixed point: parsing an href and writing it out again may not
// change a byte. This catches escapes that are applied twice and parts that the serialiser writes
// ambiguously.
TEST(UrlWptData, EverySuccessfulHrefParsesToItself) {
    for (const auto& entry : load_wpt("urltestdata.json")) {
        if (!entry.is_object() || !entry.contains("href") || !entry["base"].is_null() ||
            kRefusedSinceUnicode15_1.contains(entry["input"])) {
            continue;
        }
        const std::string href = entry["href"];
        const auto url = parse(href);
        // Fatal on purpose, since the next line dereferences the result.
        ASSERT_TRUE(url) << describe(href);
        EXPECT_EQ(url->href(), href);
    }
}

// Each domain is checked twice, alone through parse_host and inside an address through parse, so
// the two entry points cannot drift apart.
TEST(UrlWptData, DomainToAsciiCases) {
    for (const auto& entry : load_wpt("toascii.json")) {
        if (!entry.is_object()) {
            continue;
        }
        const std::string input = entry["input"];
        if (kNewerIdnaTable.contains(input)) {
            continue;
        }
        // A null output in the data means the domain must be refused, which parse_host expresses
        // as nullopt.
        const std::optional<std::string> expected =
            entry["output"].is_null() ? std::nullopt : std::optional<std::string>(entry["output"]);
        EXPECT_EQ(parse_host(input), expected) << describe(input);
        // The same host inside a whole address.
        const auto url = parse("https://" + input + "/x");
        // An address that fails to parse is folded into nullopt, so a refused host compares equal
        // to the expected refusal.
        EXPECT_EQ(url ? url->host : std::nullopt, expected) << describe(input);
    }
}

// Zero or fewer times gives an empty string. The text is joined without a separator, so callers
// include the dot themselves: "a." three times gives "a.a.a.".
std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Names with many labels are converted a few labels at a time; the answer must not change.
TEST(UrlWptData, DomainToAsciiCasesRepeatedIntoManyLabels) {
    // Each input becomes 50 copies, each followed by a dot, and the expected output is built in
    // the same way. One refused copy must refuse the whole name, so a null output stays nullopt
    // however often it is repeated.
    for (const auto& entry : load_wpt("toascii.json")) {
        if (!entry.is_object() || kNewerIdnaTable.contains(entry["input"])) {
            continue;
        }
        const std::string input = entry["input"];
        const auto expected =
            entry["output"].is_null()
                ? std::nullopt
                : std::optional(repeat(entry["output"].get<std::string>() + ".", 50));
        EXPECT_EQ(parse_host(repeat(input + ".", 50)), expected) << describe(input);
    }
}

// One row of a table: the text given to parse and the exact serialised address expected back.
struct Case {
    std::string input;
    std::optional<std::string> href; // nullopt: parsing must fail
};

// Comparing optionals covers four situations in one check: both refuse, both give text, or only
// one of them does. Failures are not fatal, so the remaining rows still run.
void check_cases(const std::vector<Case>& cases) {
    for (const auto& [input, href] : cases) {
        const auto url = parse(input);
        EXPECT_EQ(url ? std::optional(url->href()) : std::nullopt, href) << describe(input);
    }
}

// Parts may be decimal, octal with a leading 0 or hexadecimal with 0x, and the last part fills all
// the bytes that are left. In 0xC0.0250.1 the first two are 192 and 168, and the 1 fills two bytes
// as 0.1.
TEST(UrlParse, Ipv4NumberForms) {
    // 3232235521 is 192*16777216 + 168*65536 + 1, and 11010049 is 168*65536 + 1 spread over three
    // bytes. The limits follow from the same rule: 4294967295 is the largest single number, and
    // 1.2.65536 fails because two bytes hold at most 65535. 09 and 08 fail since they are not
    // octal digits, while 1.2.3.x is an ordinary name because its last label is no number.
    check_cases({
        {"http://192.168.0.1/", "http://192.168.0.1/"},
        {"http://0xC0.0250.1/", "http://192.168.0.1/"},
        {"http://0300.0250.0.01/", "http://192.168.0.1/"},
        {"http://3232235521/", "http://192.168.0.1/"},
        {"http://192.168.1/", "http://192.168.0.1/"},
        {"http://192.11010049/", "http://192.168.0.1/"},
        {"http://0x/", "http://0.0.0.0/"},
        {"http://4294967295/", "http://255.255.255.255/"},
        {"http://1.2.3.4./", "http://1.2.3.4/"},
        {"http://0x000000000000000000000000000000000000001/", "http://0.0.0.1/"},
        {"http://1.2.3.x/", "http://1.2.3.x/"},
        {"http://4294967296/", std::nullopt},
        {"http://99999999999999999999999999999999/", std::nullopt},
        {"http://256.0.0.1/", std::nullopt},
        {"http://1.2.3.256/", std::nullopt},
        {"http://1.2.65536/", std::nullopt},
        {"http://1.2.3.4.5/", std::nullopt},
        {"http://09.0.0.1/", std::nullopt},
        {"http://1.2.3.08/", std::nullopt},
        {"http://1..2/", std::nullopt},
        // The last label looks like a number, so the whole name must be an address.
        {"http://foo.0x/", std::nullopt},
        {"http://foo.09/", std::nullopt},
        // Non-special schemes keep such hosts opaque.
        {"sc://1.2.3.256/", "sc://1.2.3.256/"},
    });
}

// The longest run of at least two zero pieces is written as "::", and the first run wins a tie.
// 1:0:0:2:0:0:0:3 shortens its run of three, 1:0:0:2:0:0:3:4 shortens the first of two equal runs,
// and the single zero in 1:0:2:3:4:5:6:7 stays.
TEST(UrlParse, Ipv6CompressionAndEmbeddedIpv4) {
    // An embedded IPv4 address takes the place of two pieces and is written back in hexadecimal:
    // 192.168 is c0a8 and 0.1 is 1. It must have exactly four decimal parts without leading zeros,
    // and no more than six pieces may stand before it, so the row with seven is refused.
    check_cases({
        {"http://[::]/", "http://[::]/"},
        {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        {"http://[ABCD:0000:0:0::]/", "http://[abcd::]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
        {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http://[1:2:3:4:5:6:1.2.3.4]/", "http://[1:2:3:4:5:6:102:304]/"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"sc://[::1]/", "sc://[::1]/"},
        {"http://[::1::]/", std::nullopt},
        {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
        {"http://[1:2:3:4:5:6:7]/", std::nullopt},
        {"http://[12345::]/", std::nullopt},
        {"http://[:1]/", std::nullopt},
        {"http://[1:]/", std::nullopt},
        {"http://[::1.2.3]/", std::nullopt},
        {"http://[::1.2.3.4.5]/", std::nullopt},
        {"http://[::01.2.3.4]/", std::nullopt},
        {"http://[::1.2.3.256]/", std::nullopt},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]/", std::nullopt},
        {"http://[::1/", std::nullopt},
        {"http://[]/", std::nullopt},
        {"http://[::1]x/", std::nullopt},
    });
}

// The order of the steps shows in the results: percent-decoding, then IDNA mapping, then the IPv4
// test. The fullwidth row becomes 0xc0.0250.01 by mapping and only then the address 192.168.0.1.
TEST(UrlParse, InternationalAndPercentEncodedDomains) {
    // U+00AD is dropped by the mapping, so between two letters it vanishes, but alone it leaves an
    // empty host, which is refused. %25 decodes to a percent sign, which a domain may not contain,
    // and %FF is not valid UTF-8.
    check_cases({
        {"http://EXAMPLE.com/", "http://example.com/"},
        {"http://B\u00fccher.example/", "http://xn--bcher-kva.example/"},
        {"http://fa\u00df.de/", "http://xn--fa-hia.de/"},
        {"http://%65xample.com/", "http://example.com/"},
        {"http://%C3%BC.de/", "http://xn--tda.de/"},
        {"http://a\u00adb/", "http://ab/"},
        {"http://\u2260/", "http://xn--1ch/"},
        {"http://\uff10\uff58\uff43\uff10.\uff10\uff12\uff15\uff10.\uff10\uff11/",
         "http://192.168.0.1/"},
        {"http://\u00ad/", std::nullopt},
        {"http://%FF.de/", std::nullopt},
        {"http://ex%00ample/", std::nullopt},
        {"http://ex%25ample/", std::nullopt},
        {"http://a<b/", std::nullopt},
        {"http://\u0661a/", std::nullopt},
        {"http://\u200d.example/", std::nullopt},
        // Opaque hosts of other schemes are percent-encoded, not mapped.
        {"sc://B\u00fccher/", "sc://B%C3%BCcher/"},
        {"sc://a%00b/", "sc://a%00b/"},
        {"sc://a b/", std::nullopt},
    });
}

// An "xn--" label must decode to at least one non-ASCII character. The prefix is matched without
// regard to case and in any label, not just the first.
TEST(UrlParse, PunycodeLabelsThatEncodeNoUnicodeAreRefused) {
    // The accepted rows mark the edges of the rule: xn--zca stands for U+00DF, whereas "axn--" and
    // "xn-" do not begin with the prefix and pass as plain ASCII labels.
    check_cases({
        {"https://xn--.test/", std::nullopt},
        {"https://xn--/", std::nullopt},
        {"https://XN--.test/", std::nullopt},
        {"https://a.xn--/", std::nullopt},
        {"https://xn---.test/", std::nullopt},
        {"https://xn--abc-.test/", std::nullopt},    // decodes to "abc"
        {"https://xn--a-b-.test/", std::nullopt},    // decodes to "a-b"
        {"https://\u00df.xn--.test/", std::nullopt}, // through the full IDNA processing
        {"file://xn--/p", std::nullopt},
        {"https://xn--zca.test/", "https://xn--zca.test/"},
        {"https://xn--a-yoc.test/", "https://xn--a-yoc.test/"},
        {"https://axn--.test/", "https://axn--.test/"},
        {"https://xn-.test/", "https://xn-.test/"},
        {"https://\u00df.xn--zca/", "https://xn--zca.xn--zca/"},
        // Opaque hosts are not domains: no IDNA rule applies.
        {"sc://xn--/", "sc://xn--/"},
    });
}

TEST(UrlParse, InternationalNameMuchLongerInAscii) {
    // Each U+3300 maps to four katakana, so the ASCII form is several times the input's size.
    std::string input, expected;
    // Each round adds 4 bytes of input, three for U+3300 and one for the dot, and 14 bytes of
    // output. The totals are 160 and 560 bytes, so an output buffer sized from the input would be
    // too small.
    for (int i = 0; i < 40; ++i) {
        input += "\u3300.";
        expected += "xn--cckzd0a3n.";
    }
    EXPECT_EQ(parse_host(input), expected);
    const auto url = parse("https://" + input + "/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://" + expected + "/");
}

TEST(UrlParse, ManyLabelsKeepTheWholeNameRules) {
    // Forty short labels put plenty of distance between the first and the last one, so a rule
    // applied only to neighbouring labels would show up below.
    const std::string many = repeat("a.", 40);
    EXPECT_EQ(parse_host(many + "\u05d0"), many + "xn--4db");
    // One right-to-left label anywhere puts every label under the bidi rule, which a label
    // starting with a digit breaks, however far apart the two are.
    EXPECT_EQ(parse_host("1a." + many + "\u05d0"), std::nullopt);
    // The same conflict in the opposite order. The digit label comes long after the right-to-left
    // one here and long before it above, so looking only forwards or only backwards is not enough.
    EXPECT_EQ(parse_host("\u05d0." + many + "1a"), std::nullopt);
    // The control case: U+00FC is not right-to-left, so the digit label is fine and the refusals
    // above do come from the bidi rule.
    EXPECT_EQ(parse_host("1a." + many + "\u00fc"), "1a." + many + "xn--tda");
    // Dots that only appear after mapping separate labels too.
    EXPECT_EQ(parse_host(repeat("\uff41\uff0e", 40) + "\u00fc"), many + "xn--tda");
    // U+3002 is mapped to a dot. The forty good labels do not rescue the refused last one, and the
    // next check swaps in a valid label to show that nothing else was wrong.
    EXPECT_EQ(parse_host(repeat("\u00fc\u3002", 40) + "xn--a"), std::nullopt);
    EXPECT_EQ(parse_host(repeat("\u00fc\u3002", 40) + "xn--tda"),
              repeat("xn--tda.", 40) + "xn--tda");
}

// "%2e" counts as a dot in either case, but "%2f" is no separator, so %2e%2e%2f stays an ordinary
// segment. A dot segment at the end leaves a trailing slash, and ".." at the root has nothing to
// remove.
TEST(UrlParse, DotSegmentsAndDriveLetters) {
    // Backslashes separate segments only in special schemes. In sc:/a/..//p the remaining path is
    // //p, written as /.//p because a bare // would read as the start of a host. For file
    // addresses a leading drive letter survives "..", and C| becomes C: only as the first segment.
    check_cases({
        {"http://h/a/b/../c", "http://h/a/c"},
        {"http://h/a/./b", "http://h/a/b"},
        {"http://h/a/%2e%2E/b", "http://h/b"},
        {"http://h/a/.%2e", "http://h/"},
        {"http://h/a/b/..", "http://h/a/"},
        {"http://h/a/b/.?q", "http://h/a/b/?q"},
        {"http://h/../../x", "http://h/x"},
        {"http://h/a\\b\\..\\c", "http://h/a/c"},
        {"http://h/%2e%2e%2f", "http://h/%2e%2e%2f"},
        {"sc://h/a\\..\\b", "sc://h/a\\..\\b"},
        {"sc:/.//p", "sc:/.//p"},
        {"sc:/a/..//p", "sc:/.//p"},
        {"file:///C:/../x", "file:///C:/x"},
        {"file:///C|/x", "file:///C:/x"},
        {"file://C:/x", "file:///C:/x"},
        {"file:///x/C|/y", "file:///x/C|/y"},
        {"file://LOCALHOST/x", "file:///x"},
        {"file://host/x", "file://host/x"},
        {"file:x", "file:///x"},
        {"file:", "file:///"},
    });
}

// Each component escapes its own set of characters: a backtick is escaped in the path and fragment
// but not in the query, and an apostrophe in the query only for special schemes. An existing
// percent sign is never escaped again, even in %zz.
TEST(UrlParse, PercentEncodeSetsPerComponent) {
    // The last @ ends the credentials and the first colon splits them, so a:b@c:d@h has user a and
    // password b@c:d. Bytes that are not UTF-8 become U+FFFD, escaped as %EF%BF%BD. The literal
    // ending in \x80 is split before "a" because the compiler would otherwise read that letter as
    // another hex digit.
    check_cases({
        {"http://h/a b\"<>`{}^?", "http://h/a%20b%22%3C%3E%60%7B%7D%5E?"},
        {"http://h/?a b'\"<>`", "http://h/?a%20b%27%22%3C%3E`"},
        {"sc://h/?a b'", "sc://h/?a%20b'"},
        {"http://h/#a b\"<>`#", "http://h/#a%20b%22%3C%3E%60#"},
        {"http://us er:pa:ss@h/", "http://us%20er:pa%3Ass@h/"},
        {"http://a@b@h/", "http://a%40b@h/"},
        {"http://a:b@c:d@h/", "http://a:b%40c%3Ad@h/"},
        {"http://:@h/", "http://h/"},
        {"http://h/\u00e9\u20ac", "http://h/%C3%A9%E2%82%AC"},
        {"http://h/%zz%4", "http://h/%zz%4"},
        {"http://h/\xff\xc3", "http://h/%EF%BF%BD%EF%BF%BD"},
        // A byte that breaks a sequence starts the next one: three replacements here.
        {"http://h/\xe0\x80\xf0\x90\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
        {"http://h/\xf0\x90\x80"
         "a",
         "http://h/%EF%BF%BDa"},
        {"mailto:a b@c?x y", "mailto:a b@c?x%20y"},
        {"sc:x \x01y", "sc:x %01y"},
    });
}

// A port equal to the scheme's default is dropped, so 80 disappears for http but stays for https
// and for sc, which has no default. The range is checked on the value, not the number of digits,
// so a long run of leading zeros is accepted.
TEST(UrlParse, PortsAndRequiredParts) {
    // Special schemes tolerate missing or backward slashes but need a host; other schemes may have
    // none, unless a port is given.
    check_cases({
        {"http://h:80/", "http://h/"},
        {"http://h:0080/", "http://h/"},
        {"https://h:80/", "https://h:80/"},
        {"ws://h:443/", "ws://h:443/"},
        {"http://h:/", "http://h/"},
        {"http://h:65535/", "http://h:65535/"},
        {"http://h:000000000000000000000000081/", "http://h:81/"},
        {"sc://h:80/", "sc://h:80/"},
        {"http://h:65536/", std::nullopt},
        {"http://h:1a/", std::nullopt},
        {"http://h:-1/", std::nullopt},
        {"sc://:80/", std::nullopt},
        {"192.0.2.7", std::nullopt},
        {"//h/", std::nullopt},
        {"1http://h/", std::nullopt},
        {"http://", std::nullopt},
        {"http:", std::nullopt},
        {"http://user@/", std::nullopt},
        {"http:h", "http://h/"},
        {"http:\\\\h\\", "http://h/"},
        {"sc:", "sc:"},
        {"sc://", "sc://"},
    });
}

// Stripping works only at the two ends and takes control characters and spaces. Tabs and line
// breaks are removed wherever they stand, even inside the scheme, while an inner space is kept and
// escaped.
TEST(UrlParse, WhiteSpaceStrippingAndRemoval) {
    check_cases({
        {" \t\x01 http://h/ \x1f\n", "http://h/"},
        {"ht\ttp://h\n.\rexample/p\ta", "http://h.example/pa"},
        {"http://h/ a ", "http://h/%20a"},
        // Only C0 controls and space are stripped; other white space is part of the input.
        {"\u00a0http://h/", std::nullopt},
        {"http://h/\u00a0", "http://h/%C2%A0"},
    });
}

TEST(UrlParse, ComponentsOfAParsedUrl) {
    // One address with every component set. Scheme and host are lower-cased, but the user name
    // keeps its %65 as written, and query and fragment are stored without their ? and # marks.
    const auto url = parse("HTTPS://us%65r:pw@EXAMPLE.com:8443/a/../p?q=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "us%65r");
    EXPECT_EQ(url->password, "pw");
    EXPECT_EQ(url->host, "example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/p");
    EXPECT_FALSE(url->opaque_path);
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->fragment, "frag");

    // Without a slash after the scheme the path is one opaque string, so the @ in it names no user
    // and the host is absent rather than empty.
    const auto opaque = parse("mailto:someone@example.com");
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->host, std::nullopt);
    EXPECT_TRUE(opaque->opaque_path);
    EXPECT_EQ(opaque->path, "someone@example.com");
    EXPECT_EQ(opaque->query, std::nullopt);

    // The default port is removed while parsing, not only when writing, so the field itself is
    // empty. The missing path is stored as "/".
    const auto defaulted = parse("http://h:80");
    ASSERT_TRUE(defaulted);
    EXPECT_EQ(defaulted->port, std::nullopt);
    EXPECT_EQ(defaulted->path, "/");
}

} // namespace
