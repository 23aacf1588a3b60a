#include "app/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/profile.h"

namespace mv {
namespace {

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
        std::ofstream(dir_ / kIniFileName, std::ios::binary) << text;
        return iniPathIn(dir_.string());
    }
    std::filesystem::path dir_;
};

TEST_F(SettingsFile, NoFileGivesDefaults) {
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
    EXPECT_EQ(s.overrideHost, std::string(254, 'h'));
}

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
    ASSERT_TRUE(std::filesystem::exists(sample));
    const Settings s = readSettings(sample);
    const Settings defaults;
    EXPECT_EQ(s.httpPort, defaults.httpPort);
    EXPECT_EQ(s.adminPort, defaults.adminPort);
    EXPECT_EQ(s.banStreaming, defaults.banStreaming);
    EXPECT_EQ(s.checkForUpdates, defaults.checkForUpdates);
    EXPECT_EQ(s.overrideHost, defaults.overrideHost);
    EXPECT_EQ(s.sendEvidence, defaults.sendEvidence);
    for (const char* key : {"HttpPort", "AdminPort", "BanStreaming", "CheckForUpdates",
                            "OverrideHost", "SendEvidence"}) {
        EXPECT_NE(profileString(sample, kIniSection, key, "<absent>", 255), "<absent>") << key;
    }
}

}  // namespace
}  // namespace mv
