/*
 * Checks splitHostPort against a table, with 80 as the default port: each row pairs a text with
 * the expected host and port, or with nullopt when it must be rejected. Text without a colon is
 * all host, even when empty; after a colon only digits giving 1 to 65535 pass, so "00080" is 80
 * but "+80" is refused.
 */
#include "update/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mv {
namespace {

TEST(HostPortTest, SplitsHostAndPort) {
    struct Row {
        std::string text;
        std::optional<HostPort> expected;
    };
    const Row rows[] = {
        {"updates.example", HostPort{"updates.example", 80}},
        {"127.0.0.1", HostPort{"127.0.0.1", 80}},
        {"", HostPort{"", 80}},
        {"127.0.0.1:8080", HostPort{"127.0.0.1", 8080}},
        {"updates.example:1", HostPort{"updates.example", 1}},
        {"updates.example:65535", HostPort{"updates.example", 65535}},
        {"updates.example:00080", HostPort{"updates.example", 80}},
        {"updates.example:0", std::nullopt},
        {"updates.example:65536", std::nullopt},
        {"updates.example:99999", std::nullopt},
        {"updates.example:123456", std::nullopt},
        {"updates.example:", std::nullopt},
        {":8080", std::nullopt},
        {"updates.example:80x", std::nullopt},
        {"updates.example: 80", std::nullopt},
        {"updates.example:-1", std::nullopt},
        {"updates.example:+80", std::nullopt},
        {"::1", std::nullopt},
        {"a:80:90", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto got = splitHostPort(row.text, 80);
        // A mismatch ends the whole test here, so the lines below never dereference an empty
        // expected value.
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            EXPECT_EQ(got->host, row.expected->host);
            EXPECT_EQ(got->port, row.expected->port);
        }
    }
}

}  // namespace
}  // namespace mv
