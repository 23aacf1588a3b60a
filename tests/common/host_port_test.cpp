/*
 * Tests two ways of splitting a host and port text. splitHostPort gives a numeric port from 1 to
 * 65535, or a default when the text names none, and refuses bracketed literals. splitHostPortText
 * hands both parts back as written, accepts brackets and limits the port by its length, not its
 * value. Both answer a refused text with an empty optional.
 */
#include "common/host_port.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

struct Case {
    const char* text;
    bool valid;
    const char* host;
    uint16_t port;
};

TEST(SplitHostPort, Table) {
    // Length and value are separate limits: 00080 has five digits and reads as 80, 65536 has five
    // digits but is too large, and 123456 is too long.
    const Case cases[] = {
        {"bans.example.org", true, "bans.example.org", 80},
        {"localhost:8080", true, "localhost", 8080},
        {"127.0.0.1:1", true, "127.0.0.1", 1},
        {"host:65535", true, "host", 65535},
        {"host:00080", true, "host", 80},
        {"", false, "", 0},
        {":80", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:123456", false, "", 0},
        {"host:8o", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:80:81", false, "", 0},
        {"::1", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto split = splitHostPort(c.text);
        // ASSERT leaves the test on a mismatch, so the dereferences below run only on a split that
        // holds a value.
        ASSERT_EQ(split.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(split->host, c.host);
            EXPECT_EQ(split->port, c.port);
        }
    }
}

TEST(SplitHostPort, PlainNameTakesTheGivenDefault) {
    const auto split = splitHostPort("updates.example.org", 8000);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->port, 8000);
}

TEST(SplitHostPortText, NameAndDigitsAsWritten) {
    struct TextCase {
        const char* text;
        bool valid;
        const char* name;
        // Empty when the text has no port part; a colon with nothing after it is refused instead.
        const char* port;
    };
    const TextCase cases[] = {
        {"localhost", true, "localhost", ""},
        {"localhost:3060", true, "localhost", "3060"},
        {"localhost:99999", true, "localhost", "99999"},  // the value is not checked
        {"[::1]", true, "[::1]", ""},
        {"[::1]:3060", true, "[::1]", "3060"},
        {"", false, "", ""},
        {":80", false, "", ""},
        {"localhost:", false, "", ""},
        {"localhost:123456", false, "", ""},
        {"localhost:80:81", false, "", ""},
        {"[::1", false, "", ""},
        {"[::1]80", false, "", ""},
        {"[::1]:", false, "", ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto split = splitHostPortText(c.text);
        ASSERT_EQ(split.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(split->name, c.name);
            EXPECT_EQ(split->port, c.port);
        }
    }
}

// splitHostPortText takes a literal of this shape and keeps the brackets in the name.
TEST(SplitHostPort, RefusesABracketedLiteral) {
    EXPECT_FALSE(splitHostPort("[::1]:80"));
}

}  // namespace
}  // namespace mv
