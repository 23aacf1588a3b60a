// The player id in an action link's request target ("/report?<id>",
// "/votekick?<id>"). Pure function; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace mv {

// Reads the text after the first "?" as an unsigned 64-bit decimal number:
// leading white space skipped, an optional sign, then digits up to the first
// other character (whatever follows, further parameters for instance, is
// ignored). No digits, or no "?", give 0; a value too large for 64 bits gives
// the largest 64-bit value, signed or not; otherwise a minus sign gives the
// two's-complement negation of the value.
uint64_t parseTargetId(std::string_view target);

}  // namespace mv
