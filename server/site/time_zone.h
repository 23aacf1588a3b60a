// The moderators' time zones, read from the system's time zone database
// (the TZif files under /usr/share/zoneinfo, or $TZDIR): each moderator
// sees times in the zone his account names, and "UTC" is always there.
//
// Only names listed in the database's zone table (zone1970.tab) are ever
// opened, so a name from a form can never reach another file.
//
// Threads: zoneByName() and zoneNames() from any thread; a TimeZone is
// immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::server {

constexpr const char* kUtcZone = "UTC";

class TimeZone {
public:
    struct Type {
        int32_t offsetSeconds = 0;  // east of UTC
        std::string abbreviation;   // "CET", "+0530", ...
    };

    // The zone a TZif file describes, or null when the bytes are not one.
    static std::shared_ptr<const TimeZone> parse(std::string name, std::string_view tzif);
    static std::shared_ptr<const TimeZone> utc();

    const std::string& name() const { return name_; }
    // The local time type in force at `millis` since the epoch. Past the
    // last transition the file lists, the last type holds: the system's
    // files list transitions well into the next decade.
    const Type& typeAt(int64_t millis) const;

private:
    std::string name_;
    std::vector<int64_t> transitions_;  // seconds since the epoch, ascending
    std::vector<uint8_t> typeIndex_;    // per transition
    std::vector<Type> types_;           // never empty
};

// The zone called `name`, loaded once and kept; null for a name the
// database does not list or a file that does not read.
std::shared_ptr<const TimeZone> zoneByName(std::string_view name);
// Every zone name a moderator may choose, sorted, "UTC" first.
const std::vector<std::string>& zoneNames();

// "2026-12-17 03:11 CET": a time in `zone`.
std::string formatTimeIn(int64_t millis, const TimeZone& zone);

// When the day "YYYY-MM-DD" (as a date field sends it) begins in `zone`,
// in ms since the epoch; none for anything else or a day that is not in
// the calendar.
std::optional<int64_t> dayStartIn(std::string_view date, const TimeZone& zone);
// When the day after it begins: the end of a range of days "to" it.
std::optional<int64_t> dayAfterIn(std::string_view date, const TimeZone& zone);

}  // namespace mv::server
