#include "common/format.h"

#include <cstdarg>
#include <cstdio>

namespace mv {

std::string vstrformat(const char* fmt, va_list args) {
    va_list copy;
    // Measuring uses up a va_list, so it runs on a copy and args stays fresh for writing.
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (needed > 0) {
        out.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(static_cast<size_t>(needed));
    }
    return out;
}

std::string strformat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out = vstrformat(fmt, args);
    va_end(args);
    return out;
}

namespace {

struct CivilTime {
    int64_t year;
    unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a date: the well-known era arithmetic of the
// Gregorian calendar (400-year eras of 146097 days, starting in March).
CivilTime civilOf(int64_t millis) {
    if (millis < 0) {
        millis = 0;
    }
    const int64_t seconds = millis / 1000;
    const int64_t days = seconds / 86400;
    const auto inDay = static_cast<unsigned>(seconds % 86400);
    const int64_t z = days + 719468;
    const int64_t era = z / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day, inDay / 3600, inDay / 60 % 60, inDay % 60};
}

}  // namespace

std::string utcDateTime(int64_t millis) {
    const CivilTime t = civilOf(millis);
    return strformat("%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(t.year), t.month,
                     t.day, t.hour, t.minute, t.second);
}

std::string utcTimeOfDay(int64_t millis) {
    const CivilTime t = civilOf(millis);
    return strformat("%02u:%02u:%02u", t.hour, t.minute, t.second);
}

}  // namespace mv
