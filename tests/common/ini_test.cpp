// The settings reader must give the Windows private-profile calls' answers.
// The table goes through the platform's profile functions, so the Linux
// build checks the portable reader and the Windows build (under Wine) the
// real calls, with the same rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/ini.h"
#include "platform/profile.h"

namespace mv {
namespace {

class ProfileFile : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               (std::string("morvellan-ini-") + info->test_suite_name() + info->name());
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "Morvellan.ini").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

    std::filesystem::path dir_;
    std::string path_;
};

struct IntCase {
    const char* file;
    uint32_t expected;  // with the default 3061
};

TEST_F(ProfileFile, IntegerConversions) {
    const IntCase cases[] = {
        {"", 3061},                           // no section
        {"[Other]\nAdminPort=3065\n", 3061},  // other section
        {"[Morvellan]\nHttpPort=1\n", 3061},  // missing key
        {"[Morvellan]\nAdminPort=3065\n", 3065},
        {"[morvellan]\nadminport = 3065 \n", 3065},    // names without case, trimmed
        {"[Morvellan]\nAdminPort=3065abc\n", 3065},    // leading digits
        {"[Morvellan]\nAdminPort=abc\n", 0},           // no digits
        {"[Morvellan]\nAdminPort=\n", 3061},           // empty value
        {"[Morvellan]\nAdminPort=-5\n", 4294967291u},  // negative: two's complement
        {"[Morvellan]\nAdminPort=+12\n", 12},
        {"[Morvellan]\nAdminPort=99999999999\n", 1215752191u},    // wraps modulo 2^32
        {"[Morvellan]\nAdminPort=\"3070\"\n", 3070},              // quotes dropped
        {"[Morvellan]\nAdminPort=3062\nAdminPort=3063\n", 3062},  // first key wins
        {"[Morvellan]\nAdminPort=3062\n[Morvellan]\nAdminPort=3063\n", 3062},
        {"[Morvellan]\r\nAdminPort=3066\r\n", 3066},                      // CR LF lines
        {"AdminPort=3067\n[Morvellan]\n", 3061},                          // key before any section
        {"[Morvellan]\n;AdminPort=3068\n", 3061},                         // comment
        {"\x01\xff garbage ]]][[\n[Morvellan\nAdminPort=3069\n", 3061},   // header without bracket
        {"[Morvellan]\nAdminPort=0000000000000000000000000000003\n", 0},  // cut to 29 chars
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.file);
        write(c.file);
        EXPECT_EQ(profileInt(path_, "Morvellan", "AdminPort", 3061), c.expected);
    }
}

TEST_F(ProfileFile, TextValues) {
    write("[Morvellan]\nJunk=" + std::string(100000, 'x') + "\nOverrideHost=  bans.example  \n" +
          "Long=" + std::string(300, 'h') + "\n");
    EXPECT_EQ(profileString(path_, "Morvellan", "OverrideHost", "dflt", 255), "bans.example");
    EXPECT_EQ(profileString(path_, "Morvellan", "Long", "dflt", 255), std::string(254, 'h'));
    EXPECT_EQ(profileString(path_, "Morvellan", "Missing", "dflt", 255), "dflt");
    EXPECT_EQ(profileString(path_ + ".absent", "Morvellan", "OverrideHost", "dflt", 255), "dflt");
    EXPECT_EQ(profileInt(path_ + ".absent", "Morvellan", "AdminPort", 3061), 3061u);
}

TEST(IniLookup, KeyWithoutValue) {
    EXPECT_EQ(iniLookup("[Morvellan]\nKeyOnly\n", "Morvellan", "KeyOnly"), "");
    EXPECT_FALSE(iniLookup("[Morvellan]\n", "Morvellan", "OverrideHost").has_value());
}

// Every name iniKeys lists is one iniLookup finds in the same section, and
// only those.
TEST(IniKeys, NamesOfTheFirstSectionOnly) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"", {}},
        {"[Other]\nA=1\n", {}},
        {"[Server]\nListen=1\n Threads = 2 \nKeyOnly\n", {"Listen", "Threads", "KeyOnly"}},
        {"[server]\nA=1\na=2\nB=3\n", {"A", "B"}},  // one name, first spelling
        {"[Server]\n;Gone=1\nA=1\n[Other]\nB=2\n", {"A"}},
        {"[Server]\nA=1\n[Server]\nB=2\n", {"A"}},  // the first section wins
        {"B=0\n[Server]\r\nA=1\r\n", {"A"}},
        {"[Server]\n[Half\nA=1\n", {"[Half", "A"}},  // a header without ']' is a key line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> names = iniKeys(c.text, "Server");
        EXPECT_EQ(names, c.names);
        for (const std::string& name : names) {
            EXPECT_TRUE(iniLookup(c.text, "Server", name).has_value()) << name;
        }
    }
}

}  // namespace
}  // namespace mv
