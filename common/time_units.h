// Lengths of time in milliseconds, for settings and records that count in
// milliseconds (database times, lifetimes of bans and sessions).
#pragma once

#include <cstdint>

namespace mv {

constexpr int64_t kSecondMillis = 1000;
constexpr int64_t kMinuteMillis = 60 * kSecondMillis;
constexpr int64_t kHourMillis = 60 * kMinuteMillis;
constexpr int64_t kDayMillis = 24 * kHourMillis;

}  // namespace mv
