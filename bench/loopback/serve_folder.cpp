// Serves one folder with the demo site's request handler on a loopback port, for the benchmark.
// Prints the server's URL on a line of its own, then serves until standard input ends.
#include "loopback/demo.hpp"

#include "common/fs.hpp"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: serve_folder <folder>\n";
        return 2;
    }
    auto root = tessary::canonical_path(argv[1]);
    if (!root) {
        std::cerr << "no such folder: " << argv[1] << "\n";
        return 1;
    }
    auto server = tessary::start_loopback_server(
        "tessary-demo",
        [site = tessary::DemoSite{*root}](int connection, const tessary::HttpRequest& request) {
            tessary::handle_demo_request(connection, request, site);
        });
    if (!server) {
        std::cerr << "could not start: " << server.error().error << "\n";
        return 1;
    }
    std::cout << server->url << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
