// printf-style formatting into std::string, checked by the compiler against
// its arguments. The console lines and page fragments keep their printf
// formats, so they read the same here as on the wire.
#pragma once

#include <string>

namespace mv {

#if defined(__GNUC__)
#define MV_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define MV_PRINTF(fmtIndex, firstArg)
#endif

std::string strformat(const char* fmt, ...) MV_PRINTF(1, 2);

}  // namespace mv
