#include "common/ini.h"

#include <gtest/gtest.h>

#include <string>

namespace mv {
namespace {

struct IntCase {
    const char* file;
    int32_t defaultValue;
    uint32_t expected;
};

// GetPrivateProfileIntA's results, row by row.
TEST(IniInt, Conversions) {
    const IntCase cases[] = {
        {"", 3061, 3061},                           // no section
        {"[Other]\nAdminPort=3065\n", 3061, 3061},  // other section
        {"[Morvellan]\nHttpPort=1\n", 3061, 3061},  // missing key
        {"[Morvellan]\nAdminPort=3065\n", 3061, 3065},
        {"[morvellan]\nadminport = 3065 \n", 3061, 3065},    // names without case, trimmed
        {"[Morvellan]\nAdminPort=3065abc\n", 3061, 3065},    // leading digits
        {"[Morvellan]\nAdminPort=abc\n", 3061, 0},           // no digits
        {"[Morvellan]\nAdminPort=\n", 3061, 3061},           // empty value
        {"[Morvellan]\nAdminPort=-5\n", 3061, 4294967291u},  // negative: two's complement
        {"[Morvellan]\nAdminPort=+12\n", 3061, 12},
        {"[Morvellan]\nAdminPort=99999999999\n", 3061, 1215752191u},    // wraps modulo 2^32
        {"[Morvellan]\nAdminPort=\"3070\"\n", 3061, 3070},              // quotes dropped
        {"[Morvellan]\nAdminPort=3062\nAdminPort=3063\n", 3061, 3062},  // first key wins
        {"[Morvellan]\nAdminPort=3062\n[Morvellan]\nAdminPort=3063\n", 3061, 3062},
        {"[Morvellan]\r\nAdminPort=3066\r\n", 3061, 3066},  // CR LF lines
        {"AdminPort=3067\n[Morvellan]\n", 3061, 3061},      // key before any section
        {"[Morvellan]\n;AdminPort=3068\n", 3061, 3061},     // comment
        {"\x01\xff garbage ]]][[\n[Morvellan\nAdminPort=3069\n", 3061,
         3061},  // a header without its bracket is no header
        {"[Morvellan]\nAdminPort=0000000000000000000000000000003\n", 3061, 0},  // cut to 29 chars
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.file);
        std::optional<std::string> value = iniLookup(c.file, "Morvellan", "AdminPort");
        const uint32_t got =
            value ? iniIntFromValue(*value, c.defaultValue) : static_cast<uint32_t>(c.defaultValue);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(IniLookup, HugeLinesAndTextValues) {
    std::string file =
        "[Morvellan]\nJunk=" + std::string(1 << 20, 'x') + "\nOverrideHost=bans.example\n";
    EXPECT_EQ(iniLookup(file, "Morvellan", "OverrideHost"), "bans.example");
    EXPECT_EQ(iniLookup(file, "Morvellan", "Junk")->size(), size_t{1} << 20);
    EXPECT_EQ(iniLookup("[Morvellan]\nKeyOnly\n", "Morvellan", "KeyOnly"), "");
    EXPECT_FALSE(iniLookup("[Morvellan]\n", "Morvellan", "OverrideHost").has_value());
}

}  // namespace
}  // namespace mv
