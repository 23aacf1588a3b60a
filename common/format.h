// printf-style formatting into std::string, checked by the compiler against
// its arguments. The console lines and page fragments keep their printf
// formats, so they read the same here as on the wire.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace mv {

#if defined(__GNUC__)
#define MV_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define MV_PRINTF(fmtIndex, firstArg)
#endif

std::string strformat(const char* fmt, ...) MV_PRINTF(1, 2);

// The same for a caller that takes the arguments itself; `args` is left
// for the caller to va_end.
std::string vstrformat(const char* fmt, va_list args) MV_PRINTF(1, 0);

// A wall-clock time (ms since 1970-01-01 UTC) as "YYYY-MM-DD HH:MM:SS" in
// UTC, by the proleptic Gregorian calendar; no time zone is read. Times
// before 1970 are written as 1970-01-01 00:00:00.
std::string utcDateTime(int64_t millis);
// Only the "HH:MM:SS" part.
std::string utcTimeOfDay(int64_t millis);

}  // namespace mv
