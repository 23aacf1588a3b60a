// Time zones from the system's zone database: offsets on both sides of a
// change, the start of a day in a zone, and what a hostile name or file
// gets.
#include "server/site/time_zone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv::server {
namespace {

constexpr int64_t kHour = 3600LL * 1000;

TEST(TimeZone, ReadsOffsetsAndNamesFromTheZoneDatabase) {
    const auto berlin = zoneByName("Europe/Berlin");
    ASSERT_TRUE(berlin) << "tzdata is installed with the run packages";
    struct Case {
        const char* zone;
        int64_t at;  // ms since the epoch
        const char* shown;
    };
    // 2026-03-29 01:00 UTC is when Berlin moves to summer time.
    const int64_t change = 1774746000000;
    const std::vector<Case> cases = {
        {"Europe/Berlin", change - 1000, "2026-03-29 01:59 CET"},
        {"Europe/Berlin", change, "2026-03-29 03:00 CEST"},
        {"Europe/Berlin", 1797552000000, "2026-12-18 01:00 CET"},
        {"America/New_York", 1797552000000, "2026-12-17 19:00 EST"},
        {"Asia/Kolkata", 1797552000000, "2026-12-18 05:30 IST"},
        {"UTC", 1797552000000, "2026-12-18 00:00 UTC"},
        // Before the epoch the floor of the second counts.
        {"UTC", -1, "1969-12-31 23:59 UTC"},
    };
    for (const Case& c : cases) {
        const auto zone = zoneByName(c.zone);
        ASSERT_TRUE(zone) << c.zone;
        EXPECT_EQ(formatTimeIn(c.at, *zone), c.shown) << c.zone << " " << c.at;
    }
    EXPECT_EQ(zoneByName("Europe/Berlin"), berlin) << "loaded once";
}

TEST(TimeZone, OnlyListedNamesAreOpened) {
    for (const char* name : {"", "../../etc/passwd", "/etc/localtime", "Europe/../UTC",
                             "Europe/Nowhere", "zone1970.tab", "posixrules"}) {
        EXPECT_EQ(zoneByName(name), nullptr) << name;
    }
    const auto& names = zoneNames();
    ASSERT_GT(names.size(), 100U);
    EXPECT_EQ(names.front(), "UTC");
    EXPECT_NE(std::find(names.begin(), names.end(), "Europe/Berlin"), names.end());
}

// A TZif header: version 2, no transitions, `types` local time types and
// `chars` bytes of abbreviations (each below 256).
std::string tzifHeader(int types, int chars) {
    std::string out = "TZif2";
    out.append(15, '\0');
    for (int i = 0; i < 4; ++i) {
        out.append(4, '\0');
    }
    out += std::string("\0\0\0", 3) + static_cast<char>(types);
    out += std::string("\0\0\0", 3) + static_cast<char>(chars);
    return out;
}

TEST(TimeZone, AFileThatIsNotAZoneIsRefusedWhateverItHolds) {
    std::string file = tzifHeader(1, 4);
    file += std::string("\0\0\0\0\0\0", 6) + "UTC" + '\0';  // the 32-bit block
    file += tzifHeader(1, 4);
    file += std::string("\0\0\x0e\x10\0\0", 6) + "ONE" + '\0';  // +3600 s
    const auto zone = TimeZone::parse("Test/One", file);
    ASSERT_TRUE(zone);
    EXPECT_EQ(zone->typeAt(0).offsetSeconds, 3600);
    EXPECT_EQ(zone->typeAt(0).abbreviation, "ONE");
    for (size_t cut = 0; cut < file.size(); ++cut) {
        EXPECT_EQ(TimeZone::parse("cut", file.substr(0, cut)), nullptr) << cut;
    }
    std::string badIndex = file;
    badIndex[badIndex.size() - 5] = 9;  // abbreviation index past the characters
    EXPECT_EQ(TimeZone::parse("bad", badIndex), nullptr);
    EXPECT_EQ(TimeZone::parse("text", "not a zone file at all"), nullptr);
}

TEST(TimeZone, AnAbbreviationIsFoundAnywhereInTheCharacters) {
    // An abbreviation's index is one unsigned byte: up to 255.
    for (const int at : {0, 127, 128, 200, 251}) {
        std::string chars(256, 'x');
        chars.replace(static_cast<size_t>(at), 4, std::string("ONE") + '\0');
        chars.back() = '\0';
        std::string file = tzifHeader(1, 0);
        file += std::string("\0\0\0\0\0\0", 6);  // the 32-bit block
        file += tzifHeader(1, 255);
        file += std::string("\0\0\x0e\x10\0", 5) + static_cast<char>(at) + chars.substr(0, 255);
        const auto zone = TimeZone::parse("Test/One", file);
        ASSERT_TRUE(zone) << at;
        EXPECT_EQ(zone->typeAt(0).abbreviation, "ONE") << at;
    }
}

TEST(TimeZone, ADayStartsAtLocalMidnight) {
    const auto berlin = zoneByName("Europe/Berlin");
    ASSERT_TRUE(berlin);
    struct Case {
        const char* date;
        std::optional<int64_t> start;  // UTC ms
    };
    const std::vector<Case> cases = {
        {"2026-12-18", 1797552000000 - kHour},      // CET, UTC+1
        {"2026-07-01", 1782864000000 - 2 * kHour},  // CEST, UTC+2
        {"2026-03-29", 1774742400000 - kHour},      // the change is at 02:00 local
        {"2024-02-29", 1709164800000 - kHour},      // a leap day
        {"2026-02-29", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-1-01", std::nullopt},
        {"26-12-18", std::nullopt},
        {"2026-12-18x", std::nullopt},
        {"", std::nullopt},
        {"+026-12-18", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dayStartIn(c.date, *berlin), c.start) << c.date;
    }
    // The day after, across the change to summer time, is 23 hours on.
    EXPECT_EQ(dayAfterIn("2026-03-29", *berlin), *dayStartIn("2026-03-29", *berlin) + 23 * kHour);
    EXPECT_EQ(dayAfterIn("2026-12-31", *TimeZone::utc()),
              dayStartIn("2027-01-01", *TimeZone::utc()));
}

}  // namespace
}  // namespace mv::server
