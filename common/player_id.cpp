/*
 * Checks the length, gathers the digits in an unsigned value and checks the range last.
 */
#include "common/player_id.h"

#include <limits>

namespace mv {

std::optional<int64_t> parsePlayerId(std::string_view text) {
    if (text.empty() || text.size() > kMaxPlayerIdDigits) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');  // 19 digits fit in 64 bits
    }
    // Nineteen digits can still pass the signed limit: 9223372036854775808 is refused. "000" is
    // refused as zero.
    if (value == 0 || value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<int64_t>(value);
}

}  // namespace mv
