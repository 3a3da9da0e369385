// The portal window's own pages (escaping, buttons, no script), their action addresses, and the
// window's zoom steps.
#include "windows/portal_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tessary;

// The search goes on one character after each hit, not after its end, so overlapping hits count
// separately: "aa" is found twice in "aaa". Letter case matters.
int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// Nothing a site or a certificate supplies may become markup or script.
const std::string hostile = "evil\"><script>alert('x')</script>&amp;";
// The input already ends in "&amp;", which must become "&amp;amp;": text that looks escaped is
// escaped again, so the reader sees exactly what was supplied.
const std::string hostile_escaped =
    "evil&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;amp;";

// Checks two independent barriers: no script tag in the page, and a policy whose default-src
// 'none' stops scripts from running even if one got in. Only inline styles are let through. The
// checks do not end the test, so the caller's own checks still run.
void expect_inert(const std::string& html) {
    EXPECT_EQ(count(html, "<script"), 0) << html;
    EXPECT_NE(html.find("Content-Security-Policy\" content=\"default-src 'none'; style-src "
                        "'unsafe-inline'\""),
              std::string::npos);
}

TEST(PortalPages, EscapesEveryMarkupCharacter) {
    EXPECT_EQ(html_escape(""), "");
    EXPECT_EQ(html_escape("portal.example.org:8443"), "portal.example.org:8443");
    EXPECT_EQ(html_escape(hostile), hostile_escaped);
    // Bytes above 0x7F must pass through untouched, because changing one would break a UTF-8
    // sequence such as C3 A9.
    EXPECT_EQ(html_escape("caf\xC3\xA9 \xE2\x80\x94 ok"), "caf\xC3\xA9 \xE2\x80\x94 ok");
}

TEST(PortalPages, OutagePageNamesTheHostAndOffersTryAgain) {
    const auto html = portal_outage_page("portal.example.org", "Connection refused", "00ff");
    expect_inert(html);
    EXPECT_NE(html.find("<title>Your portal is not answering</title>"), std::string::npos);
    EXPECT_NE(html.find("<p>portal.example.org did not answer."), std::string::npos);
    EXPECT_NE(html.find("Connection refused"), std::string::npos);
    // The address must be spelled as parse_portal_action reads it, with the action right after the
    // colon. The autofocus lets Enter try again at once.
    EXPECT_NE(html.find("formaction=\"tessary-portal:retry\" class=\"primary\" "
                        "autofocus>Try again</button>"),
              std::string::npos);
    // The field must be called token, since that is the only parameter parse_portal_action
    // accepts.
    EXPECT_NE(html.find("<input type=\"hidden\" name=\"token\" value=\"00ff\">"),
              std::string::npos);

    const auto hostile_page = portal_outage_page(hostile, hostile, "00ff");
    expect_inert(hostile_page);
    // Host and message each appear once, hence 2. A lower count means one was dropped or escaped
    // differently.
    EXPECT_EQ(count(hostile_page, hostile_escaped), 2);
}

TEST(PortalPages, CertificatePageShowsHostProblemsAndFingerprint) {
    const std::string sha256 = "AB:CD:" + std::string(84, '0');
    // The fields are filled by position. The true is can_go_back and the false after it is
    // changed; swapping the two would still compile. The empty texts are the error and the notice,
    // which are set further down.
    CertificatePage page{
        "portal.example.org",
        {"It is not signed by an authority this computer trusts.", "It has expired."},
        sha256,
        true,
        false,
        {},
        "https://portal.example.org:8443/photos",
        {}};
    const auto html = portal_certificate_page(page, "1234");
    expect_inert(html);
    EXPECT_NE(html.find("<p>portal.example.org presented a certificate this computer does not "
                        "trust yet.</p>"),
              std::string::npos);
    // A portal may have several addresses: the page says which one it is about.
    EXPECT_NE(html.find(R"(<p class="muted">Address: https://portal.example.org:8443/photos</p>)"),
              std::string::npos);
    EXPECT_NE(html.find("<ul><li>It is not signed by an authority this computer trusts.</li>"
                        "<li>It has expired.</li></ul>"),
              std::string::npos);
    EXPECT_NE(html.find("<p class=\"fingerprint\">" + sha256 + "</p>"), std::string::npos);
    // The angle brackets of the placeholder must be escaped, or the browser would take it for a
    // tag and show nothing.
    EXPECT_NE(html.find("-in &lt;certificate file&gt;"), std::string::npos);
    // An empty error or notice must leave out its whole element, so that a screen reader has no
    // blank alert or status to announce.
    EXPECT_EQ(html.find("role=\"alert\""), std::string::npos);
    EXPECT_EQ(html.find("role=\"status\""), std::string::npos);
    // Going back has the focus; trusting is never the default.
    EXPECT_NE(html.find("formaction=\"tessary-portal:trust\" class=\"primary\">Trust this "
                        "certificate</button>"),
              std::string::npos);
    EXPECT_NE(html.find("formaction=\"tessary-portal:back\" autofocus>Go back</button>"),
              std::string::npos);
    EXPECT_NE(html.find("name=\"token\" value=\"1234\""), std::string::npos);
    EXPECT_NE(html.find("<h1>Check this site's certificate</h1>"), std::string::npos);

    page.changed = true;
    const auto changed = portal_certificate_page(page, "1234");
    // The title carries the apostrophe as &#39;, the way html_escape writes it, while the heading
    // below carries it plain. A browser shows both alike, but the expected strings have to differ.
    EXPECT_NE(changed.find("<title>This site&#39;s certificate has changed</title>"),
              std::string::npos);
    EXPECT_NE(changed.find("<h1>This site's certificate has changed</h1>"), std::string::npos);
    // Put back so that the next page differs from the first only in can_go_back, error and notice.
    page.changed = false;

    // Nothing to go back to: only the one button, and no focus on it, so Enter trusts nothing.
    page.can_go_back = false;
    page.error = "Could not save the decision.";
    page.notice = "Earlier certificate decisions could not be read.";
    const auto alone = portal_certificate_page(page, "1234");
    EXPECT_EQ(alone.find("Go back"), std::string::npos);
    EXPECT_EQ(alone.find("autofocus"), std::string::npos);
    EXPECT_NE(alone.find("class=\"primary\">Trust this certificate"), std::string::npos);
    EXPECT_NE(alone.find("<p role=\"status\">Earlier certificate decisions could not be read.</p>"),
              std::string::npos);
    EXPECT_NE(alone.find("<p class=\"error\" role=\"alert\">Could not save the decision.</p>"),
              std::string::npos);

    const auto hostile_page = portal_certificate_page(
        {hostile, {hostile}, hostile, true, false, hostile, hostile, hostile}, "1234");
    expect_inert(hostile_page);
    // Six supplied texts, one place each: the host, the single problem, the fingerprint, the
    // address, the error and the notice. A new text field on the page raises this number.
    EXPECT_EQ(count(hostile_page, hostile_escaped), 6);
}

// The parser gives both parts or neither: an address refused for its token alone also loses its
// action, so a caller never sees an action without a token.
TEST(PortalPages, ActionAddressesAreReadStrictly) {
    struct Case {
        std::string address;
        std::string action;
        std::string token;
    };
    // The scheme is matched without regard to case, but the token must be lower-case hex and not
    // empty, so "ff" passes and "FF" does not. The query may hold token once and nothing else: a
    // second token, or another parameter before it, refuses the whole address.
    const std::vector<Case> cases = {
        {"tessary-portal:trust?token=0a1b2c", "trust", "0a1b2c"},
        {"TESSARY-PORTAL:retry?token=ff", "retry", "ff"},
        {"tessary-portal:back?token=", "", ""},
        {"tessary-portal:back", "", ""},
        {"tessary-portal:?token=ff", "", ""},
        {"tessary-portal:trust?token=FF", "", ""},
        {"tessary-portal:trust?token=ff&token=00", "", ""},
        {"tessary-portal:trust?other=1&token=ff", "", ""},
        {"tessary:trust?token=ff", "", ""},
        {"https://portal.example.org/?token=ff", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_portal_action(c.address);
        EXPECT_EQ(parsed.action, c.action) << c.address;
        EXPECT_EQ(parsed.token, c.token) << c.address;
    }
}

// The current zoom need not be one of the levels: from 1.05 a step up gives 1.1 and a step down
// gives 1.0.
TEST(PortalPages, ZoomStepsThroughTheLevelsAndStopsAtTheEnds) {
    struct Case {
        double current;
        int direction;
        double next;
    };
    // Outside the range the nearer end wins over the direction: a step up from 5.0 gives 3.0,
    // which is lower, and a step down from 0.1 gives 0.3, which is higher. A value slightly past a
    // level does not fall back to it: 1.333 goes up to 1.5.
    const std::vector<Case> cases = {
        {1.0, 1, 1.1},   {1.1, 1, 1.2},   {1.2, 1, 1.33},   {1.0, -1, 0.9}, {0.9, -1, 0.8},
        {3.0, 1, 3.0},   {0.3, -1, 0.3},  {5.0, 1, 3.0},    {0.1, -1, 0.3}, {1.05, 1, 1.1},
        {1.05, -1, 1.0}, {1.333, 1, 1.5}, {0.671, -1, 0.5},
    };
    // The comparison allows for rounding in the last digits. The rows have no names, so the inputs
    // are printed to tell them apart.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(next_zoom_level(c.current, c.direction), c.next)
            << c.current << " " << c.direction;
}

} // namespace
