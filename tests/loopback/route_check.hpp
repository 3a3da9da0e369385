// The one way the HTTP tests check what a path answers: status, Content-Type, body and its
// Content-Length, and for a GET the same head without a body when asked with HEAD.
#pragma once

#include "loopback/http_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessary::testing {

struct RouteCase {
    std::string method, target;
    int status;
    std::string type, body;
};

inline void check_routes(std::string_view url, const std::vector<RouteCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto answer = request(url, c.method, c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Content-Type"), c.type);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.header("Content-Length"), std::to_string(c.body.size()));
        if (c.method == "GET") {
            auto head = request(url, "HEAD", c.target);
            EXPECT_EQ(head.status, c.status);
            EXPECT_EQ(head.headers, answer.headers);
            EXPECT_EQ(head.body, "");
        }
    }
}

} // namespace tessary::testing
