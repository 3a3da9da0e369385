#include "settings/certificates.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    EXPECT_TRUE(load_certificate_decisions().empty());
    ASSERT_TRUE(record_certificate_decision({"a.example", 443, "PEM-A"}));
    ASSERT_TRUE(record_certificate_decision({"a.example", 8443, "PEM-B"}));
    ASSERT_TRUE(record_certificate_decision({"a.example", 443, "PEM-C"}));

    auto decisions = load_certificate_decisions();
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

TEST_F(DecisionsTest, DamagedFileIsNoDecisionsAndIsReplacedByTheNextOne) {
    for (std::string damaged : {"{", "[]", "\xff\xfe", R"({"certificates": 3})",
                                R"({"certificates": [{"host": "a", "port": "443", "pem": "P"}, 7,
              {"host": "a", "port": 70000, "pem": "P"}, {"host": "", "port": 1, "pem": "P"}]})"}) {
        write_text(file(), damaged);
        EXPECT_TRUE(load_certificate_decisions().empty()) << damaged;
    }
    ASSERT_TRUE(record_certificate_decision({"c.example", 443, "PEM"}));
    ASSERT_EQ(load_certificate_decisions().size(), 1u);
    EXPECT_NE(read_text(file()).find("c.example"), std::string::npos);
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
