// printf-style formatting into std::string, checked by the compiler against
// its arguments. The console lines and page fragments keep their printf
// formats, so they read the same here as on the wire.
#pragma once

#include <cstdarg>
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

}  // namespace mv
