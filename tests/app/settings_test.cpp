/*
 * Writes small ini files and checks what becomes of them: the values read, the defaults for what
 * is absent, and the console lines about unknown keys and an unusable web port. The fixture gives
 * each test its own directory, and its write() returns the path that readSettings takes. The
 * sample file that ships with the program is read as well and held against a default-constructed
 * Settings.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/profile.h"

namespace mv {
namespace {

// The test's name is part of the directory, so tests of this fixture running side by side do not
// overwrite each other's ini file.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("morvellan-settings-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& text) {
        // Binary mode keeps the line ends exactly as given. The stream is a temporary, closed at
        // the end of this statement, so the file is complete before its path is returned. A second
        // call in the same test replaces the first file.
        std::ofstream(dir_ / kIniFileName, std::ios::binary) << text;
        return iniPathIn(dir_.string());
    }
    std::filesystem::path dir_;
};

TEST_F(SettingsFile, NoFileGivesDefaults) {
    // The directory exists but write() was not called, so the path names no file.
    Settings s = readSettings(iniPathIn(dir_.string()));
    EXPECT_EQ(s.httpPort, 3060u);
    EXPECT_EQ(s.adminPort, 3061u);
    EXPECT_EQ(s.banStreaming, 1);
    EXPECT_EQ(s.checkForUpdates, 1);
    EXPECT_EQ(s.overrideHost, kDefaultOverrideHost);
    EXPECT_EQ(s.sendEvidence, 1);
}

TEST_F(SettingsFile, ValuesAndConversions) {
    Settings s =
        readSettings(write("[Morvellan]\nHttpPort=8080\nAdminPort=3072\nBanStreaming=off\n"
                           "CheckForUpdates=0\nSendEvidence=0\nOverrideHost=" +
                           std::string(300, 'h') + "\n"));
    EXPECT_EQ(s.httpPort, 8080u);
    EXPECT_EQ(s.adminPort, 3072u);
    EXPECT_EQ(s.banStreaming, 0);  // no digits read as 0: off
    EXPECT_EQ(s.checkForUpdates, 0);
    EXPECT_EQ(s.sendEvidence, 0);
    // 300 characters go in and 254 come out: a value that is too long is cut, not refused.
    EXPECT_EQ(s.overrideHost, std::string(254, 'h'));
}

// The range is 3061 to 3072, both ends included, and the cases sit on each end and one step
// outside it. 4294967291 is what -5 becomes in 32 unsigned bits, so a negative value falls out at
// the top.
TEST(AdminPort, Range) {
    const struct {
        uint32_t port;
        bool ok;
    } cases[] = {{3061, true},  {3072, true}, {3066, true},         {3060, false},
                 {3073, false}, {0, false},   {4294967291u, false}, {1215752191u, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(adminPortInRange(c.port), c.ok) << c.port;
    }
}

}  // namespace
}  // namespace mv

namespace mv {
namespace {

// The sample shipped with the Windows release names every key with its
// default, so reading it changes nothing.
TEST(SampleIni, HoldsEveryKeyWithItsDefault) {
    const std::string sample = std::string(MORVELLAN_SOURCE_DIR) + "/dist/Morvellan.ini";
    // Must stop the test here: a missing file reads as all defaults, so every comparison below
    // would pass without a sample.
    ASSERT_TRUE(std::filesystem::exists(sample));
    const Settings s = readSettings(sample);
    const Settings defaults;
    EXPECT_EQ(s.httpPort, defaults.httpPort);
    EXPECT_EQ(s.adminPort, defaults.adminPort);
    EXPECT_EQ(s.banStreaming, defaults.banStreaming);
    EXPECT_EQ(s.checkForUpdates, defaults.checkForUpdates);
    EXPECT_EQ(s.overrideHost, defaults.overrideHost);
    EXPECT_EQ(s.sendEvidence, defaults.sendEvidence);
    EXPECT_EQ(s.showStanding, defaults.showStanding);
    EXPECT_EQ(s.historyFile, defaults.historyFile);
    EXPECT_TRUE(unknownKeyLines(readIniText(sample)).empty());
    for (const char* key : {"HttpPort", "AdminPort", "BanStreaming", "CheckForUpdates",
                            "OverrideHost", "SendEvidence", "ShowStanding", "HistoryFile"}) {
        // A key missing from the sample would also read as its default, so the comparisons above
        // cannot notice it. The marker comes back only when the key is not there.
        EXPECT_NE(profileString(sample, kIniSection, key, "<absent>", 255), "<absent>") << key;
    }
}

}  // namespace
}  // namespace mv

namespace mv {
namespace {

TEST(SettingsLines, UnknownKeysNameTheNearestKnownOne) {
    // Known keys match in any case and give no line. A misspelt one is named with the closest
    // known key, and its control byte, here the escape character, is shown as '?', so that a file
    // cannot steer the terminal.
    const struct {
        const char* what;
        std::string ini;
        std::vector<std::string> lines;
    } cases[] = {
        {"every key known, any case",
         "[Morvellan]\nhttpport=1\nAdminPort=3061\nBANSTREAMING=1\nCheckForUpdates=0\n"
         "OverrideHost=x\nSendEvidence=1\nShowStanding=0\nHistoryFile=h\n",
         {}},
        {"a misspelt key",
         "[Morvellan]\nBanStreeming=0\n",
         {"Unknown key BanStreeming in [Morvellan] of Morvellan.ini is ignored; did you mean "
          "BanStreaming?\n"}},
        {"keys of other sections are not the tool's", "[Other]\nWhatever=1\n[Morvellan]\n", {}},
        {"a control byte in a name is not printed",
         "[Morvellan]\nHist\x1b[2JoryFile=x\n",
         {"Unknown key Hist?[2JoryFile in [Morvellan] of Morvellan.ini is ignored; did you mean "
          "HistoryFile?\n"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unknownKeyLines(c.ini), c.lines) << c.what;
    }
    std::string many = "[Morvellan]\n";
    for (int i = 0; i < 20; ++i) {
        many += "Key" + std::to_string(i) + "=1\n";
    }
    const std::vector<std::string> lines = unknownKeyLines(many);
    // The closing summary counts towards the limit. Of 20 unknown keys it covers 13, so 7 are
    // named one by one and the list has 8 lines.
    ASSERT_EQ(lines.size(), kMaxUnknownKeyLines);
    EXPECT_EQ(lines.back(), "13 more unknown keys in [Morvellan] of Morvellan.ini are ignored\n");
}

// Nothing is bound here: the port taken is passed in. For 99999 it is 99999 - 65536 = 34463, and
// for -5 it is 65536 - 5 = 65531, the low 16 bits of what was written. Any value from 1 to 65535
// gives no line at all.
TEST_F(SettingsFile, WebPortLineSaysThePortTaken) {
    const struct {
        const char* value;
        uint16_t bound;
        std::optional<std::string> line;
    } cases[] = {
        {"3060", 3060, std::nullopt},
        {"1", 1, std::nullopt},
        {"65535", 65535, std::nullopt},
        {"99999", 34463,
         "HttpPort \"99999\" is not a port from 1 to 65535; the web interface took port 34463 "
         "instead..\n"},
        {"abc", 41234,
         "HttpPort \"abc\" is not a port from 1 to 65535; the web interface took port 41234 "
         "instead..\n"},
        {"-5", 65531,
         "HttpPort \"-5\" is not a port from 1 to 65535; the web interface took port 65531 "
         "instead..\n"},
        {"0", 40000,
         "HttpPort \"0\" is not a port from 1 to 65535; the web interface took port 40000 "
         "instead..\n"},
    };
    for (const auto& c : cases) {
        const Settings s =
            readSettings(write(std::string("[Morvellan]\nHttpPort=") + c.value + "\n"));
        // The line quotes the value as the file has it. "abc" could not be recovered from the
        // number it was converted to, so the settings have to carry the text too.
        EXPECT_EQ(httpPortLine(s, c.bound), c.line) << c.value;
    }
}

TEST_F(SettingsFile, MatchPageKeys) {
    Settings s = readSettings(write("[Morvellan]\nShowStanding=0\nHistoryFile=players.txt\n"));
    EXPECT_EQ(s.showStanding, 0);
    EXPECT_EQ(s.historyFile, "players.txt");
    // Replaces the file with one that has the section but neither key, so both settings must fall
    // back to their defaults instead of keeping the earlier values.
    s = readSettings(write("[Morvellan]\n"));
    EXPECT_EQ(s.showStanding, 1);
    EXPECT_EQ(s.historyFile, "");
}

}  // namespace
}  // namespace mv
