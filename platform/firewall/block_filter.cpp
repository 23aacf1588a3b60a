/*
 * Builds block filters whose key depends on the id alone, so the same id with another address
 * yields the same key.
 */
#include "platform/firewall/block_filter.h"

namespace mv {

FilterGuid filterKeyFor(uint64_t communityId) {
    FilterGuid key;
    // The casts keep only the low bits: 0x1122334455667788 splits into 0x55667788, 0x3344 and
    // 0x1122.
    key.data1 = static_cast<uint32_t>(communityId);
    key.data2 = static_cast<uint16_t>(communityId >> 32);
    key.data3 = static_cast<uint16_t>(communityId >> 48);
    return key;
}

BlockFilter makeBlockFilter(uint32_t address, uint64_t communityId) {
    BlockFilter filter;
    filter.key = filterKeyFor(communityId);
    filter.address = address;
    return filter;
}

}  // namespace mv
