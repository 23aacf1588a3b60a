/*
 * Pins parsePlayerId to plain decimal texts with a value from 1 to INT64_MAX; zero, signs, spaces
 * and trailing letters give no id.
 */
#include "common/player_id.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

TEST(PlayerId, OnlyPositiveDecimalIdsThatFitIn63Bits) {
    EXPECT_EQ(parsePlayerId("1"), 1);
    EXPECT_EQ(parsePlayerId("76561198000000001"), 76561198000000001);
    EXPECT_EQ(parsePlayerId("9223372036854775807"), INT64_MAX);
    // One above INT64_MAX and still 19 digits, so a length check alone would let it through.
    EXPECT_FALSE(parsePlayerId("9223372036854775808"));
    EXPECT_FALSE(parsePlayerId("00000000000000000001"));  // 20 digits
    EXPECT_FALSE(parsePlayerId("0"));
    EXPECT_FALSE(parsePlayerId(""));
    EXPECT_FALSE(parsePlayerId(" 1"));
    EXPECT_FALSE(parsePlayerId("+1"));
    EXPECT_FALSE(parsePlayerId("1x"));
}

}  // namespace
}  // namespace mv
