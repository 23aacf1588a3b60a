// The block filter as the Windows Filtering Platform receives it, described
// in portable terms so its every field can be checked on any platform. The
// Windows engine copies this description into an FWPM_FILTER0 member for
// member; nothing else goes into the filter.
#pragma once

#include <array>
#include <cstdint>

namespace mv {

struct FilterGuid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};
    friend bool operator==(const FilterGuid&, const FilterGuid&) = default;
};

struct BlockFilter {
    // The player's id as the filter's key: its first eight bytes are the id
    // in little-endian order, the last eight zero, so a player can hold at
    // most one filter in the engine.
    FilterGuid key;
    const wchar_t* displayName = L"Morvellan SubLayer";
    // FWPM_LAYER_INBOUND_TRANSPORT_V4
    FilterGuid layer{0x5926dfc8, 0xe3cf, 0x4426, {0xa2, 0x83, 0xdc, 0x39, 0x3f, 0x5d, 0x0f, 0x9d}};
    // The engine's default sublayer.
    FilterGuid subLayer{};
    // FWPM_CONDITION_IP_REMOTE_ADDRESS, matched equal against address/mask.
    FilterGuid conditionField{
        0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
    uint32_t address = 0;  // first octet most significant
    uint32_t mask = 0xFFFFFFFFu;
    uint32_t actionType = 0x1001;  // FWP_ACTION_BLOCK
};

// Data1 the low 32 bits of the id, Data2 the next 16, Data3 the top 16,
// Data4 zero.
FilterGuid filterKeyFor(uint64_t communityId);

BlockFilter makeBlockFilter(uint32_t address, uint64_t communityId);

}  // namespace mv
