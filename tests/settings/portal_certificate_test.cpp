// The certificate commands as the page meets them, through the headless runner, against real TLS
// servers (openssl s_server) that the tests start on loopback with certificates they make.
#include "common/process.hpp"
#include "common/unique_fd.hpp"
#include "support/sample_installation.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace tessary {
namespace {

using testing::request;
using testing::TempFolder;
using testing::write_text;
namespace fs = std::filesystem;

const std::string self_signed_text = "It is not signed by an authority this computer trusts.";

std::string run_openssl(const fs::path& folder, std::vector<std::string> args) {
    auto result =
        run_process({.program = "openssl", .args = std::move(args), .working_dir = folder});
    EXPECT_TRUE(result && result->exit_code == 0) << (result ? result->err : result.error());
    return result ? result->out : "";
}

struct Certificate {
    fs::path cert, key;
};

// A self-signed certificate for `name` (an IP address or a DNS name), valid between the two
// times (openssl's YYYYMMDDHHMMSSZ).
Certificate make_certificate(const fs::path& folder, const std::string& name,
                             const std::string& start = "20200101000000Z",
                             const std::string& end = "20991231000000Z") {
    fs::create_directories(folder);
    write_text(folder / "ca.cnf", "[ca]\ndefault_ca = signing\n[signing]\ndatabase = index.txt\n"
                                  "new_certs_dir = .\nserial = serial\ndefault_md = sha256\n"
                                  "policy = any_name\ncopy_extensions = copy\n"
                                  "[any_name]\ncommonName = supplied\n");
    write_text(folder / "index.txt", "");
    write_text(folder / "serial", "01\n");
    bool is_ip = name.find_first_not_of("0123456789.") == std::string::npos;
    run_openssl(folder, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", "key.pem", "-subj", "/CN=" + name, "-addext",
                         "subjectAltName=" + std::string(is_ip ? "IP:" : "DNS:") + name, "-out",
                         "request.csr"});
    run_openssl(folder, {"ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "key.pem",
                         "-in", "request.csr", "-startdate", start, "-enddate", end, "-notext",
                         "-out", "cert.pem"});
    return {folder / "cert.pem", folder / "key.pem"};
}

std::string openssl_fingerprint(const Certificate& certificate) {
    std::string out = run_openssl(certificate.cert.parent_path(),
                                  {"x509", "-noout", "-fingerprint", "-sha256", "-in", "cert.pem"});
    auto equals = out.find('=');
    return equals == std::string::npos ? "" : out.substr(equals + 1, 95);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

int free_port() {
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(port);
    return ::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A plain TCP listener on 127.0.0.1:port that accepts nothing by itself.
UniqueFd listen_on(int port) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = loopback(port);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 4) != 0)
        return UniqueFd();
    return listener;
}

// openssl s_server answering HTTPS on 127.0.0.1:port until the object goes away.
class TlsServer {
  public:
    TlsServer(const Certificate& certificate, int port) {
        std::vector<std::string> args = {"openssl", "s_server",
                                         "-quiet",  "-www",
                                         "-accept", "127.0.0.1:" + std::to_string(port),
                                         "-cert",   certificate.cert.string(),
                                         "-key",    certificate.key.string()};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int tries = 0; pid_ > 0 && tries < 200 && !accepts_connections(port); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    ~TlsServer() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

struct RunnerOutput {
    std::vector<Json> answers;
    std::string err;
};

struct PortalCertificateTest : ::testing::Test {
    TempFolder temp;
    int port = free_port();
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

    RunnerOutput run(const std::vector<Json>& requests) {
        std::string input;
        for (const Json& line : requests)
            input += line.dump() + "\n";
        const auto result =
            testing::run_runner(input, {"-u", "XDG_DATA_HOME", "-u", "TESSARY_SITE_URL", "-u",
                                        "TESSARY_HOME", "HOME=" + (temp / "home").string(),
                                        "XDG_CONFIG_HOME=" + (temp / "config").string()});
        RunnerOutput output;
        for (const std::string& line : testing::lines_of(result.out))
            output.answers.push_back(Json::parse(line));
        EXPECT_EQ(output.answers.size(), requests.size()) << result.err;
        output.answers.resize(requests.size());
        output.err = result.err;
        return output;
    }
    Json describe() { return run({request("portal_certificate", {{"url", url}})}).answers[0]; }
    Json trust(const std::string& sha256) {
        return run({request("trust_portal_certificate", {{"url", url}, {"sha256", sha256}})})
            .answers[0];
    }
    fs::path decisions_file() const {
        return temp / "home/.local/share/tessary-desktop/certificates.json";
    }
};

TEST_F(PortalCertificateTest, DescribesAnUntrustedCertificateLikeOpenssl) {
    auto certificate = make_certificate(temp / "cert", "127.0.0.1");
    TlsServer server(certificate, port);
    Json answer = describe();
    ASSERT_TRUE(answer.contains("ok")) << answer;
    const Json& ok = answer["ok"];
    EXPECT_EQ(ok["host"], "127.0.0.1");
    EXPECT_EQ(ok["port"], port);
    EXPECT_EQ(ok["subject"], "CN=127.0.0.1");
    EXPECT_EQ(ok["issuer"], "CN=127.0.0.1");
    EXPECT_EQ(ok["validFrom"], "2020-01-01T00:00:00Z");
    EXPECT_EQ(ok["validUntil"], "2099-12-31T00:00:00Z");
    EXPECT_EQ(ok["sha256"], openssl_fingerprint(certificate));
    EXPECT_EQ(ok["problems"], Json::array({self_signed_text}));
    EXPECT_EQ(ok["changed"], false);
    std::vector<std::string> keys;
    for (const auto& [key, value] : ok.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"host", "port", "subject", "issuer", "validFrom",
                                        "validUntil", "sha256", "problems", "changed", "notice"}));
    EXPECT_EQ(ok["notice"], "");
}

TEST_F(PortalCertificateTest, NamesEachProblemOfTheCertificate) {
    struct Case {
        const char* name;
        std::string common_name, start, end;
        Json problems;
    };
    const Case cases[] = {
        {"wrong name",
         "portal.example",
         "20200101000000Z",
         "20991231000000Z",
         {self_signed_text, "It was issued for another name."}},
        {"expired",
         "127.0.0.1",
         "20200101000000Z",
         "20210101000000Z",
         {self_signed_text, "It has expired."}},
        {"not yet valid",
         "127.0.0.1",
         "20900101000000Z",
         "20991231000000Z",
         {self_signed_text, "It is not valid yet."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int case_port = free_port();
        TlsServer server(make_certificate(temp / c.name, c.common_name, c.start, c.end), case_port);
        Json answer = run({request("portal_certificate",
                                   {{"url", "https://127.0.0.1:" + std::to_string(case_port)}})})
                          .answers[0];
        ASSERT_TRUE(answer.contains("ok")) << answer;
        EXPECT_EQ(answer["ok"]["problems"], c.problems);
    }
}

TEST_F(PortalCertificateTest, TrustIsRememberedPrivatelyAndAcrossRuns) {
    auto certificate = make_certificate(temp / "cert", "127.0.0.1");
    TlsServer server(certificate, port);
    std::string fingerprint = openssl_fingerprint(certificate);
    std::string plain;
    for (char c : fingerprint)
        if (c != ':')
            plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    auto output = run({request("trust_portal_certificate", {{"url", url}, {"sha256", plain}}),
                       request("portal_certificate", {{"url", url}})});
    EXPECT_EQ(output.answers[0], Json({{"ok", nullptr}}));
    EXPECT_EQ(output.answers[1], Json({{"ok", nullptr}}));
    EXPECT_NE(output.err.find("certificate allow 127.0.0.1\n"), std::string::npos) << output.err;
    EXPECT_EQ(describe(), Json({{"ok", nullptr}}));

    struct stat info {};
    ASSERT_EQ(::stat(decisions_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
    ASSERT_EQ(::stat(decisions_file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST_F(PortalCertificateTest, ANewCertificateOnTheSamePortIsAChange) {
    {
        auto first = make_certificate(temp / "first", "127.0.0.1");
        TlsServer server(first, port);
        ASSERT_EQ(trust(openssl_fingerprint(first)), Json({{"ok", nullptr}}));
    }
    auto second = make_certificate(temp / "second", "127.0.0.1");
    TlsServer server(second, port);
    Json answer = describe();
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["ok"]["changed"], true);
    EXPECT_EQ(answer["ok"]["sha256"], openssl_fingerprint(second));
}

TEST_F(PortalCertificateTest, RefusesAnyOtherFingerprintAndStoresNothing) {
    auto certificate = make_certificate(temp / "cert", "127.0.0.1");
    TlsServer server(certificate, port);
    std::string right = openssl_fingerprint(certificate);
    std::string other = right;
    other[0] = other[0] == 'A' ? 'B' : 'A';
    const Json changed = {
        {"error", "The certificate of 127.0.0.1 changed while you were deciding. Check it again."}};
    for (const std::string& sha256 :
         {other, std::string(""), right.substr(3), right + ":00", std::string(64, 'g'),
          right.substr(0, 94) + "Z", " " + right, std::string(64, '0')}) {
        EXPECT_EQ(trust(sha256), changed) << sha256;
    }
    EXPECT_FALSE(fs::exists(decisions_file()));
}

TEST_F(PortalCertificateTest, DamagedDecisionsAreKeptAsideAndSaidOnce) {
    auto certificate = make_certificate(temp / "cert", "127.0.0.1");
    TlsServer server(certificate, port);
    const std::string damaged = "{\"certificates\": [{\"host\": \"127.0.0.1\", \"port\": ";
    write_text(decisions_file(), damaged);
    // The first certificate screen of a run says that earlier decisions are lost, the next not.
    auto output = run({request("portal_certificate", {{"url", url}}),
                       request("portal_certificate", {{"url", url}})});
    ASSERT_TRUE(output.answers[0].contains("ok")) << output.answers[0];
    EXPECT_EQ(output.answers[0]["ok"]["changed"], false);
    EXPECT_EQ(output.answers[0]["ok"]["notice"],
              "Earlier certificate decisions could not be read.");
    EXPECT_EQ(output.answers[1]["ok"]["notice"], "");
    EXPECT_EQ(trust(openssl_fingerprint(certificate)), Json({{"ok", nullptr}}));
    EXPECT_EQ(describe(), Json({{"ok", nullptr}}));
    fs::path aside = decisions_file();
    aside += ".damaged";
    EXPECT_EQ(testing::read_text(aside), damaged);
}

TEST_F(PortalCertificateTest, HttpAddressesHaveNoCertificate) {
    auto output = run({request("portal_certificate", {{"url", "http://127.0.0.1:9/"}}),
                       request("trust_portal_certificate",
                               {{"url", "http://127.0.0.1:9/"}, {"sha256", "nonsense"}}),
                       request("portal_certificate", {{"url", "ftp://127.0.0.1/"}}),
                       request("trust_portal_certificate", {{"url", "  "}, {"sha256", ""}})});
    const Json refused = {{"error", "Enter a complete http:// or https:// address."}};
    EXPECT_EQ(output.answers,
              (std::vector<Json>{{{"ok", nullptr}}, {{"ok", nullptr}}, refused, refused}));
}

TEST_F(PortalCertificateTest, ConnectionFailuresNameTheHostAndPort) {
    // Nothing listens on `port`.
    std::string prefix = "Could not reach 127.0.0.1:" + std::to_string(port) + ": ";
    auto output = run(
        {request("portal_certificate", {{"url", url}}),
         request("trust_portal_certificate", {{"url", url}, {"sha256", std::string(64, 'A')}})});
    for (const Json& answer : output.answers) {
        ASSERT_TRUE(answer.contains("error")) << answer;
        EXPECT_TRUE(answer["error"].get<std::string>().starts_with(prefix)) << answer;
    }
}

TEST_F(PortalCertificateTest, AServerThatNeverHandshakesIsAbandoned) {
    // Connections complete in the kernel's backlog; nobody ever answers the handshake.
    UniqueFd listener = listen_on(port);
    ASSERT_TRUE(listener);
    Json answer = describe();
    EXPECT_EQ(answer, Json({{"error", "Could not reach 127.0.0.1:" + std::to_string(port) +
                                          ": no answer within 10 seconds"}}));
}

TEST_F(PortalCertificateTest, ASilentOrGarbledServerIsAFailureNotACrash) {
    // A server that answers plain text where the handshake should be.
    UniqueFd listener = listen_on(port);
    ASSERT_TRUE(listener);
    std::thread garbler([&] {
        UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const char garbage[] = "HTTP/1.1 400 Bad Request\r\n\r\nnot TLS at all";
        (void)::write(client.get(), garbage, sizeof garbage - 1);
    });
    Json answer = describe();
    garbler.join();
    ASSERT_TRUE(answer.contains("error")) << answer;
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Could not reach 127.0.0.1:"));
}

} // namespace
} // namespace tessary
