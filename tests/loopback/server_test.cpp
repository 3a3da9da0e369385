// The server core over real loopback sockets: exact response bytes, the request reader's limits,
// deadline and refusals, the target-to-file mapping with every traversal spelling, files larger
// than one read, and stopping.
#include "common/fs.hpp"
#include "loopback/route_check.hpp"
#include "loopback/server.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <random>

namespace tessary {
namespace {

using testing::check_routes;
using testing::Connection;
using testing::parse_answer;
using testing::send_raw;
using testing::TempFolder;
using testing::write_text;
using namespace std::string_literals;
using namespace std::chrono_literals;

constexpr std::string_view method_body = R"({"error":"Method not allowed."})";

// A site that serves its folder the way both real sites do: other methods than GET and HEAD 405,
// then resolve, serve, else 404.
struct FolderServer {
    TempFolder folder;
    fs::path root;
    std::optional<LoopbackServer> server;

    FolderServer() {
        write_text(folder / "site/index.html", "<h1>home</h1>");
        write_text(folder / "site/docs/index.html", "docs home");
        write_text(folder / "site/docs/guide.css", "body{}");
        write_text(folder / "site/a/b", "a-b");
        write_text(folder / "site/x", "plain x");
        write_text(folder / "site/x?y", "question");
        write_text(folder / "site/FILE.HTML", "upper");
        write_text(folder / "site/archive.tar.gz", "gz");
        write_text(folder / "site/.hidden", "hidden");
        write_text(folder / "site/empty.txt", "");
        write_text(folder / "site/thousand.bin", std::string(1000, 'k'));
        write_text(folder / "site/caf\xc3\xa9.svg", "<svg/>");
        write_text(folder / "secret.txt", "TOP SECRET");
        write_text(folder / "outside/inner.txt", "TOP SECRET TOO");
        write_text(folder / "site-sibling/index.html", "TOP SECRET SIBLING");
        fs::create_symlink(folder / "secret.txt", folder / "site/secret-link.txt");
        fs::create_directory_symlink(folder / "outside", folder / "site/out");
        fs::create_symlink("docs/index.html", folder / "site/alias.txt");
        fs::create_symlink("..", folder / "site/docs/up");
        fs::create_symlink("../..", folder / "site/docs/upup");
        root = *canonical_path(folder / "site");
        auto started = start_loopback_server(
            "test-folder", [root = root](int connection, const HttpRequest& r) {
                if (r.method != "GET" && r.method != "HEAD")
                    return (void)write_response(connection, 405, json_type, method_body, false);
                bool head = r.method == "HEAD";
                if (auto file = resolve_static_path(root, r.target);
                    file && serve_file(connection, *file, head, "Could not read demo file"))
                    return;
                write_not_found(connection, head);
            });
        EXPECT_TRUE(started.has_value());
        server.emplace(std::move(*started));
    }
    const std::string& url() const { return server->url; }
};

// Echoes the parsed request as the body, so tests can see what the reader yielded.
LoopbackServer start_echo_server() {
    auto started = start_loopback_server("test-echo", [](int connection, const HttpRequest& r) {
        (void)write_response(connection, 200, plain_text_type, r.method + "|" + r.target, false);
    });
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
}

const std::string bad_request_bytes =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 11\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n\r\nBad request";

TEST(LoopbackResponses, HeadsAreExactlyTheDocumentedLines) {
    FolderServer site;
    EXPECT_EQ(send_raw(site.url(), "GET /docs/guide.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/css; charset=utf-8\r\nContent-Length: 6\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
              "Connection: close\r\n\r\nbody{}");
    EXPECT_EQ(send_raw(site.url(), "HEAD /nothing HTTP/1.0\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 9\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(send_raw(site.url(), "GET /empty.txt HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 0\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
              "Connection: close\r\n\r\n");
}

TEST(LoopbackResponses, HeadKeepsTheLengthOfTheBodyItOmits) {
    FolderServer site;
    check_routes(site.url(), {{"GET", "/thousand.bin", 200, "application/octet-stream",
                               std::string(1000, 'k')}});
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string content(size, '\0');
    for (char& c : content)
        c = static_cast<char>(random());
    return content;
}

// Files around and beyond the size of the file buffer, which the first write carries together
// with the head, come out byte for byte, and HEAD gives each one's length.
TEST(LoopbackResponses, LargeFilesAreSentWhole) {
    FolderServer site;
    for (std::size_t size : {file_buffer_size - 1, file_buffer_size, file_buffer_size + 1,
                             2 * file_buffer_size, 12 * file_buffer_size + 5}) {
        std::string content = random_bytes(size, static_cast<unsigned>(size));
        std::string name = "/large-" + std::to_string(size) + ".bin";
        write_text(site.root / name.substr(1), content);
        auto get = parse_answer(send_raw(site.url(), "GET " + name + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(get.status, 200) << size;
        EXPECT_EQ(get.header("Content-Length"), std::to_string(size));
        EXPECT_TRUE(get.body == content) << size << " bytes, got " << get.body.size();
        auto head = parse_answer(send_raw(site.url(), "HEAD " + name + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(head.header("Content-Length"), std::to_string(size));
        EXPECT_EQ(head.body, "");
    }
}

// A client whose receive buffer is small and stays full, so the server sending to it waits in
// the middle of a write.
struct StalledClient {
    UniqueFd fd;
    explicit StalledClient(const std::string& url, const std::string& request) {
        fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int small = 4096;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(testing::port_of(url));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
        timeval limit{10, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    std::string receive_all() {
        std::string received;
        char buffer[65536];
        ssize_t got;
        while ((got = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0)
            received.append(buffer, static_cast<std::size_t>(got));
        return received;
    }
};

// Two servers each send their own large file byte for byte while one of them waits in the middle
// of its file for a client that reads nothing yet.
TEST(LoopbackResponses, ServersSendingAtOnceKeepTheirBytesApart) {
    FolderServer first, second;
    // Far more than the kernel takes in for a client that reads nothing.
    const std::size_t size = 128 * file_buffer_size + 3;
    const std::string first_content = random_bytes(size, 1), second_content = random_bytes(size, 2);
    write_text(first.root / "big.bin", first_content);
    write_text(second.root / "big.bin", second_content);

    StalledClient waiting(first.url(), "GET /big.bin HTTP/1.1\r\n\r\n");
    // The first server now waits for its client to make room.
    std::this_thread::sleep_for(100ms);
    auto other = parse_answer(send_raw(second.url(), "GET /big.bin HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(other.body == second_content) << "got " << other.body.size() << " bytes";
    auto answer = parse_answer(waiting.receive_all());
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body == first_content) << "got " << answer.body.size() << " bytes";
}

// A client that stops reading in the middle of a file the size of many buffers holds the server
// only until one write has waited out the 2-second send limit: the next client is served within a
// few limits (the kernel's own send timeout, which a trickle of bytes keeps starting over, held
// it for many seconds), and the stalled one gets a body cut short of its Content-Length.
TEST(LoopbackResponses, ClientThatStopsReadingDoesNotHoldTheServer) {
    FolderServer site;
    const off_t size = 256 * static_cast<off_t>(file_buffer_size);
    {
        UniqueFd sparse(
            ::open((site.root / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_EQ(::ftruncate(sparse.get(), size), 0);
    }
    StalledClient stalled(site.url(), "GET /huge.bin HTTP/1.1\r\n\r\n");
    Connection next(site.url(), 6s);
    next.send("GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parse_answer(next.receive_all()).body, "plain x");
    std::string received = stalled.receive_all();
    auto answer = parse_answer(received);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(size));
    EXPECT_LT(answer.body.size(), static_cast<std::size_t>(size));
}

// A client that goes away in the middle of a large file ends neither the server (SIGPIPE) nor
// its service to the next client.
TEST(LoopbackResponses, ClientLeavingMidFileLeavesTheServerUp) {
    FolderServer site;
    write_text(site.root / "big.bin", std::string(16 * 1024 * 1024, 'b'));
    for (int i = 0; i < 3; ++i) {
        Connection leaving(site.url());
        leaving.send("GET /big.bin HTTP/1.1\r\n\r\n");
        char first[100];
        EXPECT_GT(::recv(leaving.fd(), first, sizeof first, 0), 0);
    }
    EXPECT_EQ(testing::request(site.url(), "GET", "/x").body, "plain x");
}

// The server reads a request's head and nothing after it. Bytes the client sends beyond it (a
// body no route reads, stray bytes) still wait unread when the answer is done, and closing a
// socket with unread input resets the connection, which throws away whatever of the answer the
// kernel still holds: the last piece waiting for the FIN, or the part of a large file the client
// has not taken yet. Each case runs several times, since whether the bytes come before the close
// is a matter of timing.
TEST(LoopbackResponses, BytesSentPastTheHeadDoNotCostTheAnswer) {
    FolderServer site;
    const std::string large = random_bytes(4 * 1024 * 1024, 7);
    write_text(site.root / "large.bin", large);
    const std::string body(4000, 'b');
    const std::string post = "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: text/plain\r\nContent-Length: 4000\r\n\r\n";
    const std::string method_answer =
        "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 31\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n\r\n" +
        std::string(method_body);
    const std::string home_answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 13\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n\r\n<h1>home</h1>";
    struct Case {
        std::string name;
        std::vector<std::string> pieces; // sent 2 ms apart
        std::string answer;              // the whole answer, or a large file's body
    };
    const std::vector<Case> cases = {
        {"POST with a body", {post + body}, method_answer},
        {"POST with its body sent after the head", {post, body}, method_answer},
        // More than one read of the head takes in.
        {"GET with stray bytes", {"GET / HTTP/1.1\r\n\r\n" + std::string(3000, 's')}, home_answer},
        {"GET with stray bytes sent after the head",
         {"GET / HTTP/1.1\r\n\r\n", "stray"},
         home_answer},
        {"GET of a large file with stray bytes",
         {"GET /large.bin HTTP/1.1\r\n\r\n" + std::string(3000, 's')},
         large},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 10; ++round) {
            Connection connection(site.url());
            for (std::size_t i = 0; i < c.pieces.size(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(2ms);
                connection.send(c.pieces[i]);
            }
            std::string received = connection.receive_all();
            std::string got = c.answer == large ? parse_answer(received).body : received;
            EXPECT_TRUE(got == c.answer)
                << c.name << ", round " << round << ": " << received.size() << " bytes";
        }
    }
}

// Reading what a client sends past its head before the close is bounded: a client that keeps
// sending, or that keeps its connection open after its answer, holds the server for no more than
// a moment, and the next client is served while it is still connected.
TEST(LoopbackResponses, ClientSendingPastTheHeadDoesNotHoldTheServer) {
    FolderServer site;
    struct Case {
        std::string name;
        std::chrono::milliseconds pause; // between two more pieces
    };
    // More than one read of the head takes in, so some of it is left unread.
    const std::string piece(4096, 'x');
    const std::vector<Case> cases = {
        {"floods", 0ms},
        {"trickles", 100ms},
        {"sends one piece and waits", 1h},
    };
    for (const auto& c : cases) {
        Connection hostile(site.url());
        hostile.send("GET / HTTP/1.1\r\n\r\n" + piece);
        std::atomic<bool> done = false;
        std::thread sender([&] {
            while (!done.load()) {
                for (auto waited = 0ms; waited < c.pause && !done.load(); waited += 10ms)
                    std::this_thread::sleep_for(10ms);
                if (done.load() ||
                    ::send(hostile.fd(), piece.data(), piece.size(), MSG_NOSIGNAL) <= 0)
                    return;
            }
        });
        Connection next(site.url(), 6s);
        next.send("GET /x HTTP/1.1\r\n\r\n");
        EXPECT_EQ(parse_answer(next.receive_all()).body, "plain x") << c.name;
        done = true;
        sender.join();
    }
}

TEST(LoopbackResponses, RedirectAndStatusBytes) {
    auto started = start_loopback_server("test-redirect", [](int connection, const HttpRequest& r) {
        if (r.target == "/go")
            (void)write_redirect(connection, "/journey/");
        else
            (void)write_response(connection,
                                 static_cast<std::uint16_t>(std::stoi(r.target.substr(1))), "x/y",
                                 "b", false);
    });
    ASSERT_TRUE(started);
    EXPECT_EQ(send_raw(started->url, "GET /go HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 302 Found\r\nLocation: /journey/\r\nContent-Length: 0\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    const std::vector<std::pair<int, std::string>> statuses = {
        {200, "OK"},        {400, "Bad Request"},
        {404, "Not Found"}, {405, "Method Not Allowed"},
        {409, "Conflict"},  {500, "Internal Server Error"},
        {302, "Error"},     {418, "Error"},
        {0, "Error"}};
    for (const auto& [status, phrase] : statuses) {
        std::string raw =
            send_raw(started->url, "GET /" + std::to_string(status) + " HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n"))
            << raw;
    }
}

TEST(LoopbackResponses, ContentTypesFollowTheExtensionOfTheFileName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/s/index.html", "text/html; charset=utf-8"},
        {"/s/FILE.HTML", "text/html; charset=utf-8"},
        {"/s/a.css", "text/css; charset=utf-8"},
        {"/s/a.Js", "text/javascript; charset=utf-8"},
        {"/s/a.json", "application/json; charset=utf-8"},
        {"/s/a.svg", "image/svg+xml"},
        {"/s/a.png", "image/png"},
        {"/s/a.jpg", "image/jpeg"},
        {"/s/a.JPEG", "image/jpeg"},
        {"/s/a.gif", "image/gif"},
        {"/s/a.webp", "image/webp"},
        {"/s/a.ico", "image/x-icon"},
        {"/s/a.woff", "font/woff"},
        {"/s/a.woff2", "font/woff2"},
        {"/s/archive.tar.gz", "application/octet-stream"},
        {"/s/.hidden", "application/octet-stream"},
        {"/s/..json", "application/json; charset=utf-8"},
        {"/s/noextension", "application/octet-stream"},
        {"/s/trailing.", "application/octet-stream"},
        {"/s/page.htm", "application/octet-stream"},
        {"/s/notes.txt", "application/octet-stream"},
        {"/s/module.mjs", "application/octet-stream"},
        {"/s/app.js.map", "application/octet-stream"},
        {"/s.html/file", "application/octet-stream"},
        {"/s/bad.\xff"
         "html",
         "application/octet-stream"},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(LoopbackStaticPaths, TargetsMapToFilesInsideTheRoot) {
    FolderServer site;
    const fs::path& root = site.root;
    const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
        {"/", root / "index.html"},
        {"", root / "index.html"},
        {"//", root / "index.html"},
        {"/?x=1", root / "index.html"},
        {"/docs/", root / "docs/index.html"},
        {"/docs//", root / "docs/index.html"},
        {"/docs", root / "docs"},
        {"/a%2Fb", root / "a/b"},
        {"/a%2fb?q", root / "a/b"},
        {"x", root / "x"},
        {"/x?y=1", root / "x"},
        {"/x#frag", std::nullopt},
        {"/x%3Fy", root / "x?y"},
        {"/caf%C3%A9.svg", root / "caf\xc3\xa9.svg"},
        {"/alias.txt", root / "docs/index.html"},
        {"/docs/up/x", root / "x"},
        {"/missing.html", std::nullopt},
        {"/%zz", std::nullopt},
        {"/abc%", std::nullopt},
        {"/abc%4", std::nullopt},
        {"/%ff", std::nullopt},
        {"/a+b", std::nullopt},
    };
    for (const auto& [target, expected] : cases)
        EXPECT_EQ(resolve_static_path(root, target), expected) << target;
}

// Every spelling of a way out of the root fails to resolve, and over the wire none of them
// yields a byte of what lies outside.
TEST(LoopbackStaticPaths, NoTraversalSpellingLeavesTheRoot) {
    FolderServer site;
    const std::vector<std::string> targets = {
        "/../secret.txt",
        "/a/../../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E/secret.txt",
        "/.%2e/secret.txt",
        "/%2e./secret.txt",
        "/%2e%2e%2fsecret.txt",
        "/docs%2f%2e%2e%2f%2e%2e%2fsecret.txt",
        "/..%2Fsecret.txt",
        "/..%5Csecret.txt",
        "/%5C..%5Csecret.txt",
        "/docs%5C..%5C..%5Csecret.txt",
        "/a%5Cb",
        "/C:/secret.txt",
        "/C:x",
        "/c:%5Csecret.txt",
        "/C%3A%5Csecret.txt",
        "C:\\secret.txt",
        "http://127.0.0.1/../secret.txt",
        "/./secret.txt",
        "/.../secret.txt",
        "/file.",
        "/name%20",
        "/secret.txt%00.html",
        "/..%00/secret.txt",
        "/secret-link.txt",
        "/out/inner.txt",
        "/docs/upup/secret.txt",
        "/docs/upup/outside/inner.txt",
        "/docs/upup/site-sibling/index.html",
        "/%2e%2e/site-sibling/index.html",
        "/../site-sibling/",
        "/%252e%252e/secret.txt",
    };
    for (const auto& target : targets) {
        EXPECT_EQ(resolve_static_path(site.root, target), std::nullopt) << target;
        std::string raw = send_raw(site.url(), "GET " + target + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(raw.find("SECRET"), std::string::npos) << target;
        EXPECT_EQ(parse_answer(raw).status, 404) << target;
    }
}

TEST(LoopbackServing, FilesAreServedWithTheTypeOfTheLinkTarget) {
    FolderServer site;
    check_routes(site.url(),
                 {
                     {"GET", "/alias.txt", 200, "text/html; charset=utf-8", "docs home"},
                     // A folder is not a file, and there is no redirect to its slash form.
                     {"GET", "/docs", 404, "text/plain; charset=utf-8", "Not found"},
                 });
}

// Reading /proc/self/mem from its start fails (nothing is mapped at address 0), even for root.
TEST(LoopbackServing, UnreadableFileIs500WithTheSiteText) {
    auto started =
        start_loopback_server("test-unreadable", [](int connection, const HttpRequest& r) {
            if (!serve_file(connection, "/proc/self/mem", r.method == "HEAD",
                            "Could not read demo file"))
                write_not_found(connection, false);
        });
    ASSERT_TRUE(started);
    check_routes(started->url,
                 {{"GET", "/", 500, "text/plain; charset=utf-8", "Could not read demo file"}});
}

TEST(LoopbackServing, FifoInsideTheRootIsNotAFile) {
    FolderServer site;
    ASSERT_EQ(::mkfifo((site.root / "pipe.html").c_str(), 0600), 0);
    EXPECT_EQ(testing::request(site.url(), "GET", "/pipe.html").status, 404);
}

// What the reader yields (echoed back) or answers for raw request heads.
TEST(LoopbackRequests, RequestLinesAreParsedOrRefused) {
    LoopbackServer server = start_echo_server();
    struct Case {
        std::string bytes;
        std::string answer; // the echoed "method|target", "400", or "" for no answer at all
    };
    const std::vector<Case> cases = {
        {"GET /a HTTP/1.1\r\n\r\n", "GET|/a"},
        {"get /a HTTP/1.1\r\n\r\n", "get|/a"},
        {"GET\t/a\tHTTP/1.0\r\n\r\n", "GET|/a"},
        {"  GET   /a?b=c   HTTP/1.9x  \r\r\r\n\r\n", "GET|/a?b=c"},
        {"GET\xc2\xa0/nbsp\xe3\x80\x80HTTP/1.1\r\n\r\n", "GET|/nbsp"},
        {"GET /x HTTP/1.1\r\nHost: localhost:80\r\nX-Long: " + std::string(3000, 'h') +
             "\r\n\r\nbody",
         "GET|/x"},
        {"GET /nul\0x HTTP/1.1\r\n\r\n"s, "GET|/nul\0x"s},
        {"GET /a HTTP/2\r\n\r\n", "400"},
        {"GET /a HTTPS/1.1\r\n\r\n", "400"},
        {"GET /a HTTP/1.1 extra\r\n\r\n", "400"},
        {"GET /a\r\n\r\n", "400"},
        {"\r\n\r\n", "400"},
        {"GET /\xff\xfe HTTP/1.1\r\n\r\n", ""},
        {"GET /\xc0\xaf HTTP/1.1\r\n\r\n", ""},
        {"GET /a HTTP/1.1\r\n", ""},
        {"GET /a HTTP/1.1\r\nHost", ""},
        // A Host naming anything but this computer is a page elsewhere that rebound its own name
        // to the loopback address.
        {"GET /h HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "GET|/h"},
        {"GET /h HTTP/1.1\r\nhOST:\tLocalHost\t\r\n\r\n", "GET|/h"},
        {"GET /h HTTP/1.1\r\nX-Host: evil.example\r\n\r\n", "GET|/h"},
        {"GET /h HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n", "400"},
        {"GET /h HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\n\r\n", "400"},
        {"GET /h HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", "400"},
        {"GET /h HTTP/1.1\nHost: evil.example\r\n\r\n", "400"},
        {"GET /h HTTP/1.1\r\nHost: [::1]\r\n\r\n", "400"},
    };
    for (const auto& c : cases) {
        Connection connection(server.url);
        connection.send(c.bytes);
        connection.close_sending();
        std::string raw = connection.receive_all();
        if (c.answer.empty())
            EXPECT_EQ(raw, "") << c.bytes;
        else if (c.answer == "400")
            EXPECT_EQ(raw, bad_request_bytes) << c.bytes;
        else
            EXPECT_EQ(parse_answer(raw).body, c.answer) << c.bytes;
        // The server goes on answering the next client.
        EXPECT_EQ(parse_answer(send_raw(server.url, "GET /next HTTP/1.1\r\n\r\n")).body,
                  "GET|/next");
    }
}

TEST(LoopbackRequests, HeadsAreAssembledAndLimited) {
    LoopbackServer server = start_echo_server();
    {
        Connection connection(server.url);
        connection.send("GE");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        connection.send("T /slow HTTP/1.1\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        connection.send("\n\r\n");
        EXPECT_EQ(parse_answer(connection.receive_all()).body, "GET|/slow");
    }
    {
        // 16 KiB and more without a blank line: refused once over the limit.
        Connection connection(server.url);
        connection.send("GET /big HTTP/1.1\r\nX: " + std::string(17000, 'a'));
        EXPECT_EQ(connection.receive_all(), bad_request_bytes);
    }
    {
        // The terminator arrives in the read that crosses the limit: still found.
        std::string head = "GET /edge HTTP/1.1\r\nX: " + std::string(16380 - 23 + 100, 'a');
        head += "\r\n\r\n";
        ASSERT_GT(head.size(), 16384u);
        ASSERT_LE(head.size(), 16384u + 2048u);
        Connection connection(server.url);
        connection.send(head.substr(0, 16384 - 100));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        connection.send(head.substr(16384 - 100));
        EXPECT_EQ(parse_answer(connection.receive_all()).body, "GET|/edge");
    }
}

// A client sending its head a byte at a time, each within the silence limit, gets the 400 answer
// once the head deadline has passed, and the client queued behind it is served.
TEST(LoopbackRequests, TricklingClientIsCutOffAtTheHeadDeadline) {
    LoopbackServer server = start_echo_server();
    auto connected = std::chrono::steady_clock::now();
    Connection trickling(server.url);
    std::atomic<bool> answered = false;
    std::thread trickle([&] {
        const std::string head = "GET /slow HTTP/1.1\r\nX-Padding: ";
        for (std::size_t i = 0; !answered.load(); ++i) {
            trickling.send(i < head.size() ? head.substr(i, 1) : "a");
            std::this_thread::sleep_for(250ms);
        }
    });
    Connection waiting(server.url);
    waiting.send("GET /waiting HTTP/1.1\r\n\r\n");

    EXPECT_EQ(trickling.receive_all(), bad_request_bytes);
    EXPECT_GE(std::chrono::steady_clock::now() - connected, head_deadline);
    answered = true;
    trickle.join();
    EXPECT_EQ(parse_answer(waiting.receive_all()).body, "GET|/waiting");
}

// The deadline ends only heads that are unfinished when it passes, whether it passes while the
// reader waits or between two reads; a complete head is read however short the time.
TEST(LoopbackRequests, HeadDeadlineCutsOffOnlyUnfinishedHeads) {
    struct Case {
        std::vector<std::string> pieces; // sent 30 ms apart
        std::chrono::milliseconds time_for_head;
        std::string answer; // the yielded "method|target", or the bytes written back
    };
    const std::vector<Case> cases = {
        {{"GET /whole HTTP/1.1\r\n\r\n"}, 0ms, "GET|/whole"},
        {{"GET /two ", "HTTP/1.1\r\n\r\n"}, 1000ms, "GET|/two"},
        {{"GET /half HTTP/1.1\r\n"}, 0ms, bad_request_bytes},
        {{"GET /half HTTP/1.1\r\n"}, 100ms, bad_request_bytes},
        {{"GET /late ", "HTTP/1.1\r\n\r\n"}, 10ms, bad_request_bytes},
    };
    for (const auto& c : cases) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        UniqueFd client(ends[0]), reader(ends[1]);
        std::thread sender([&] {
            for (const auto& piece : c.pieces) {
                ::send(client.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(30ms);
            }
        });
        auto request = read_request(reader.get(), c.time_for_head);
        sender.join();
        reader = UniqueFd();
        if (request) {
            EXPECT_EQ(request->method + "|" + request->target, c.answer) << c.pieces[0];
            continue;
        }
        std::string written;
        char buffer[512];
        ssize_t got;
        while ((got = ::recv(client.get(), buffer, sizeof buffer, 0)) > 0)
            written.append(buffer, static_cast<std::size_t>(got));
        EXPECT_EQ(written, c.answer) << c.pieces[0];
    }
}

// Clients that never finish their head: silent, LF-only, closing mid-head. None gets an answer
// and the next client is served.
TEST(LoopbackRequests, UnfinishedHeadsGetNoAnswer) {
    LoopbackServer server = start_echo_server();
    {
        Connection silent(server.url);
        EXPECT_EQ(silent.receive_all(), ""); // closed by the server after its receive timeout
    }
    {
        Connection lf_only(server.url);
        lf_only.send("GET /lf HTTP/1.1\n\n");
        EXPECT_EQ(lf_only.receive_all(), "");
    }
    {
        Connection closing(server.url);
        closing.send("GET /half HTTP/1.1\r\nHo");
        closing.close_sending();
        EXPECT_EQ(closing.receive_all(), "");
    }
    EXPECT_EQ(parse_answer(send_raw(server.url, "GET /after HTTP/1.1\r\n\r\n")).body, "GET|/after");
}

TEST(LoopbackLifecycle, DestroyingTheRecordStopsTheServer) {
    std::string url;
    std::shared_ptr<std::atomic<bool>> running;
    {
        LoopbackServer server = start_echo_server();
        url = server.url;
        running = server.running;
        EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
        EXPECT_TRUE(url.ends_with("/")) << url;
        EXPECT_TRUE(running->load());
        EXPECT_EQ(parse_answer(send_raw(url, "GET /up HTTP/1.1\r\n\r\n")).status, 200);
    }
    EXPECT_FALSE(running->load());
    EXPECT_FALSE(Connection(url).connected());
}

TEST(LoopbackLifecycle, TwoServersGetTwoPorts) {
    LoopbackServer first = start_echo_server();
    LoopbackServer second = start_echo_server();
    EXPECT_NE(first.url, second.url);
}

} // namespace
} // namespace tessary
