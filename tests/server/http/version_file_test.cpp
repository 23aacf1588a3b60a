/*
 * Checks which version and address settings the server accepts, and that the text it serves can be
 * read back by the parser in the update code. Both tests fill a VersionFileSettings by hand. The
 * second passes the response body through splitVersionFile and trimAddress, so a format changed on
 * one side alone fails here.
 */
#include "server/http/version_file.h"

#include <gtest/gtest.h>

#include "common/download_address.h"
#include "update/version_file.h"

namespace mv::server {
namespace {

TEST(VersionFile, SettingsThatCannotBeServedAreRefused) {
    struct Case {
        const char* version;
        const char* address;
        bool usable;
    };
    // An empty address is accepted with 1.1.0 but refused with 1.2.0, so the version decides
    // whether an address is needed.
    const Case cases[] = {
        {"1.1.0", "", true},
        {"1.2.0", "https://dl.example/m.zip", true},
        {"1.2.0", "HTTP://dl.example/", true},
        {"1.2.0", "", false},
        {"1.2.0", "file:///usr/bin/xterm", false},
        {"1.2.0", "/usr/bin/xterm", false},
        {"1.2.0", "http://", false},
        {"1.2.0", "http://a b", false},
        {"", "https://dl.example/", false},
        {"1.2.0\r\nevil", "https://dl.example/", false},
    };
    for (const Case& c : cases) {
        VersionFileSettings settings;
        settings.latestVersion = c.version;
        settings.downloadAddress = c.address;
        EXPECT_EQ(versionFileProblem(settings).empty(), c.usable) << c.version << " " << c.address;
    }
}

TEST(VersionFile, TheToolReadsWhatIsServed) {
    VersionFileSettings settings;
    settings.latestVersion = "1.2.0";
    settings.downloadAddress = "https://dl.example/Morvellan-1.2.0.zip";
    const Response response = versionFileResponse(settings);
    EXPECT_EQ(response.status, 200);
    // rfind from position 0 is a prefix test: it gives 0 when the type starts with text/plain,
    // whatever parameters follow.
    EXPECT_EQ(response.contentType.rfind("text/plain", 0), 0U);
    const auto file = splitVersionFile(response.body);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->version, "1.2.0");
    EXPECT_EQ(trimAddress(file->downloadAddress), settings.downloadAddress);
    EXPECT_TRUE(safeDownloadAddress(trimAddress(file->downloadAddress)));
}

}  // namespace
}  // namespace mv::server
