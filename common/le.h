// Little-endian loads and stores over byte buffers. The game's memory and
// the peer protocol are little-endian whatever the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mv {

template <typename T>
T loadLe(const uint8_t* p) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>(value | (static_cast<T>(p[i]) << (8 * i)));
    }
    return value;
}

template <typename T>
void storeLe(uint8_t* p, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<uint8_t>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF);
    }
}

}  // namespace mv
