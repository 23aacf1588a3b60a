/*
 * Pins how a block filter is built from an address and an id, by comparing the finished struct
 * with literal values. The key is derived from the id alone, so the same id leads to the same
 * filter again.
 */
#include "platform/firewall/block_filter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>

namespace mv {
namespace {

TEST(BlockFilter, KeyIsTheIdInTheGuidsFirstEightBytes) {
    const uint64_t id = 0x0110000100ABCDEFull;
    // The id is split from its low end: the low 32 bits 00ABCDEF go to data1, the next 16 bits
    // 0001 to data2 and the top 16 bits 0110 to data3.
    const FilterGuid key = filterKeyFor(id);
    EXPECT_EQ(key.data1, 0x00ABCDEFu);
    EXPECT_EQ(key.data2, 0x0001u);
    EXPECT_EQ(key.data3, 0x0110u);
    EXPECT_EQ(key.data4, (std::array<uint8_t, 8>{}));
    EXPECT_NE(filterKeyFor(id + 1), key);
}

TEST(BlockFilter, EveryMember) {
    const BlockFilter f = makeBlockFilter(0xC0A80114u, 42);
    EXPECT_EQ(f.key, filterKeyFor(42));
    EXPECT_EQ(std::wcscmp(f.displayName, L"Morvellan SubLayer"), 0);
    EXPECT_EQ(
        f.layer,
        (FilterGuid{0x5926dfc8, 0xe3cf, 0x4426, {0xa2, 0x83, 0xdc, 0x39, 0x3f, 0x5d, 0x0f, 0x9d}}));
    EXPECT_EQ(f.subLayer, FilterGuid{});
    EXPECT_EQ(
        f.conditionField,
        (FilterGuid{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}}));
    EXPECT_EQ(f.address, 0xC0A80114u);
    // With all 32 mask bits set, the condition matches this one address and no range around it.
    EXPECT_EQ(f.mask, 0xFFFFFFFFu);
    EXPECT_EQ(f.actionType, 0x1001u);
}

}  // namespace
}  // namespace mv
