/*
 * Checks how the id is read from a request target: the number after the first "?" is converted in
 * the manner of strtoull, so leading blanks and a plus sign are skipped, reading stops at the
 * first character that is no digit, and no digits give 0.
 */
#include "web/target_id.h"

#include <gtest/gtest.h>

#include <vector>

namespace mv {
namespace {

TEST(ParseTargetId, ConversionRules) {
    struct Case {
        const char* target;
        uint64_t id;
    };
    // A minus wraps modulo 2^64, so -1 gives 18446744073709551615; a magnitude beyond 64 bits
    // gives that same maximum, with or without the sign.
    const std::vector<Case> table = {
        {"/report?76561197960287930", 76561197960287930ull},
        {"/votekick?5", 5},
        {"/report?", 0},
        {"/report", 0},
        {"/report?abc", 0},
        {"/report?  \t42", 42},
        {"/report?+42", 42},
        {"/report?-1", 18446744073709551615ull},
        {"/report?-2", 18446744073709551614ull},
        {"/report?12&x=3", 12},
        {"/report?12?13", 12},
        {"/a?b/report?7", 0},  // the first "?" counts
        {"/report?18446744073709551615", 18446744073709551615ull},
        {"/report?18446744073709551616", 18446744073709551615ull},
        {"/report?-18446744073709551616", 18446744073709551615ull},
        {"/report?99999999999999999999999", 18446744073709551615ull},
        {"/report?007", 7},
        {"/report?- 5", 0},
    };
    for (const Case& c : table) {
        EXPECT_EQ(parseTargetId(c.target), c.id) << c.target;
    }
}

}  // namespace
}  // namespace mv
