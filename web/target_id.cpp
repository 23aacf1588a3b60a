/*
 * Reads the decimal number after a target's first '?', stopping at the first other byte:
 * "/votekick?42&token=ab" gives 42. No digits give 0.
 */
#include "web/target_id.h"

#include <limits>

namespace mv {

uint64_t parseTargetId(std::string_view target) {
    const size_t mark = target.find('?');
    if (mark == std::string_view::npos) {
        return 0;
    }
    std::string_view text = target.substr(mark + 1);
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    bool overflow = false;
    for (; !text.empty() && text.front() >= '0' && text.front() <= '9'; text.remove_prefix(1)) {
        const auto digit = static_cast<uint64_t>(text.front() - '0');
        // Tested before multiplying, since the product would wrap unnoticed. At
        // 1844674407370955161 a digit 5 still fits and gives kMax; a 6 overflows.
        if (value > (kMax - digit) / 10) {
            overflow = true;
        } else {
            value = value * 10 + digit;
        }
    }
    if (overflow) {
        return kMax;
    }
    // Two's complement negation, so "-1" gives kMax. An overflow has already returned, whatever
    // the sign.
    return negative ? ~value + 1 : value;
}

}  // namespace mv
