#include "settings/certificates.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessary {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_text;
namespace fs = std::filesystem;

struct DecisionsTest : ::testing::Test {
    TempFolder home;
    ScopedEnv env;
    void SetUp() override {
        env.set("HOME", home.path().string());
        env.set("XDG_DATA_HOME", std::nullopt);
    }
    fs::path file() const { return home / ".local/share/tessary-desktop/certificates.json"; }
};

TEST_F(DecisionsTest, RecordsOnePerHostAndPortPrivateToTheUser) {
    EXPECT_TRUE(load_certificate_decisions().list.empty());
    EXPECT_FALSE(load_certificate_decisions().unreadable);
    ASSERT_TRUE(record_certificate_decision({"a.example", 443, "PEM-A"}));
    ASSERT_TRUE(record_certificate_decision({"a.example", 8443, "PEM-B"}));
    ASSERT_TRUE(record_certificate_decision({"a.example", 443, "PEM-C"}));

    auto decisions = load_certificate_decisions().list;
    ASSERT_EQ(decisions.size(), 2u);
    EXPECT_EQ(decisions[0].port, 8443);
    EXPECT_EQ(decisions[0].pem, "PEM-B");
    EXPECT_EQ(decisions[1].port, 443);
    EXPECT_EQ(decisions[1].pem, "PEM-C");

    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(DecisionsTest, FollowsXdgDataHomeWhenAbsolute) {
    TempFolder data;
    env.set("XDG_DATA_HOME", data.path().string());
    ASSERT_TRUE(record_certificate_decision({"b.example", 443, "PEM"}));
    EXPECT_TRUE(fs::exists(data / "tessary-desktop/certificates.json"));
    env.set("XDG_DATA_HOME", "relative/data");
    ASSERT_TRUE(record_certificate_decision({"b.example", 443, "PEM"}));
    EXPECT_TRUE(fs::exists(file()));
}

TEST_F(DecisionsTest, AnUnreadableFileIsKeptAsideBeforeTheNextDecision) {
    struct Case {
        std::string text;
        std::vector<std::string> valid_hosts; // of the decisions that can still be read
    };
    const std::vector<Case> damaged = {
        {"{", {}},
        {"[]", {}},
        {"\xff\xfe", {}},
        {R"({"certificates": 3})", {}},
        // One entry that is not a decision spoils the file (rewriting it would drop the entry),
        // but the valid ones still count.
        {R"({"certificates": [{"host": "a", "port": 443, "pem": "P"}, 7]})", {"a"}},
        {R"({"certificates": [{"host": "a", "port": "443", "pem": "P"}]})", {}},
        {R"({"certificates": [{"host": "a", "port": 70000, "pem": "P"}]})", {}},
        {R"({"certificates": [{"host": "", "port": 1, "pem": "P"}]})", {}}};
    auto hosts = [](const CertificateDecisions& decisions) {
        std::vector<std::string> names;
        for (const auto& decision : decisions.list)
            names.push_back(decision.host);
        return names;
    };
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        const auto& [text, valid_hosts] = damaged[i];
        write_text(file(), text);
        auto loaded = load_certificate_decisions();
        EXPECT_TRUE(loaded.unreadable) << text;
        EXPECT_EQ(hosts(loaded), valid_hosts) << text;
        ASSERT_TRUE(record_certificate_decision({"c.example", 443, "PEM"}));
        // Each damaged file is kept under a name of its own; none replaces an earlier one.
        fs::path aside = file();
        aside += i == 0 ? ".damaged" : ".damaged." + std::to_string(i + 1);
        EXPECT_EQ(read_text(aside), text);
        loaded = load_certificate_decisions();
        EXPECT_FALSE(loaded.unreadable);
        auto expected = valid_hosts;
        expected.push_back("c.example");
        EXPECT_EQ(hosts(loaded), expected) << text;
    }
}

TEST_F(DecisionsTest, TheUnreadableNoticeIsGivenOnceAfterAnUnreadableFile) {
    write_text(file(), "{");
    EXPECT_TRUE(load_certificate_decisions().unreadable);
    EXPECT_EQ(take_unreadable_decisions_notice(),
              "Earlier certificate decisions could not be read.");
    EXPECT_TRUE(load_certificate_decisions().unreadable);
    EXPECT_EQ(take_unreadable_decisions_notice(), "");
}

TEST_F(DecisionsTest, AFileWithAnyModeIsWrittenBackReadableByTheUserOnly) {
    for (mode_t mode : {0000, 0200, 0400, 0644, 0666}) {
        ASSERT_TRUE(record_certificate_decision({"d.example", 443, "PEM-D"}));
        ASSERT_EQ(::chmod(file().c_str(), mode), 0);
        ASSERT_TRUE(record_certificate_decision({"e.example", 443, "PEM-E"}));
        struct stat info {};
        ASSERT_EQ(::stat(file().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << std::oct << mode;
    }
}

TEST_F(DecisionsTest, WritersInSeveralProcessesKeepEachOthersDecisions) {
    constexpr int writers = 3, each = 40;
    std::vector<pid_t> children;
    for (int writer = 0; writer < writers; ++writer) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            bool all = true;
            for (int i = 0; i < each; ++i)
                all = record_certificate_decision({"w.example", 1000 * (writer + 1) + i, "PEM"}) &&
                      all;
            ::_exit(all ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto loaded = load_certificate_decisions();
    EXPECT_FALSE(loaded.unreadable);
    EXPECT_EQ(loaded.list.size(), static_cast<std::size_t>(writers * each));
}

TEST(CertificateSite, IsTheHostAsSerialisedAndThePortOrTheSchemesDefault) {
    struct Case {
        const char* address;
        std::optional<std::pair<std::string, int>> site;
    };
    for (const auto& [address, site] :
         std::vector<Case>{{"https://[::1]:8443/home", std::pair{"[::1]", 8443}},
                           {"https://[0:0::1]/", std::pair{"[::1]", 443}},
                           {"https://Portal.Example:443/", std::pair{"portal.example", 443}},
                           {"http://127.0.0.1/x?y", std::pair{"127.0.0.1", 80}},
                           {"http://127.0.0.1:8080", std::pair{"127.0.0.1", 8080}},
                           {"ftp://files.example/", std::nullopt},
                           {"file:///etc/passwd", std::nullopt},
                           {"not an address", std::nullopt}}) {
        auto found = certificate_site(address);
        ASSERT_EQ(found.has_value(), site.has_value()) << address;
        if (found) {
            EXPECT_EQ(found->host, site->first) << address;
            EXPECT_EQ(found->port, site->second) << address;
        }
    }
}

TEST(UnbracketedHost, DropsOnlyTheBracketsOfAnIpv6Address) {
    EXPECT_EQ(unbracketed_host("[::1]"), "::1");
    EXPECT_EQ(unbracketed_host("[fe80::1]"), "fe80::1");
    EXPECT_EQ(unbracketed_host("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(unbracketed_host("portal.example"), "portal.example");
    EXPECT_EQ(unbracketed_host("[]"), "[]");
}

TEST(CertificateSha256, MatchesTheKnownDigestFormat) {
    EXPECT_EQ(certificate_sha256("abc"),
              "BA:78:16:BF:8F:01:CF:EA:41:41:40:DE:5D:AE:22:23:B0:03:61:A3:96:17:7A:9C:B4:10:FF:"
              "61:F2:00:15:AD");
}

TEST(CertificateProblems, ListsTheSetFlagsInTheFixedOrder) {
    EXPECT_TRUE(certificate_problems(0).empty());
    EXPECT_EQ(
        certificate_problems(0x7F),
        (std::vector<std::string>{"It is not signed by an authority this computer trusts.",
                                  "It was issued for another name.", "It is not valid yet.",
                                  "It has expired.", "It has been revoked.",
                                  "It uses an insecure algorithm.", "It could not be checked."}));
    EXPECT_EQ(certificate_problems(0x08 | 0x02),
              (std::vector<std::string>{"It was issued for another name.", "It has expired."}));
}

} // namespace
} // namespace tessary
