// Builds and takes apart peer messages as raw bytes, independently of the
// code under test, so the tests pin the wire layout.
#pragma once

#include <cstdint>
#include <string>

namespace mv {

// Writes the lowest byte first by shifting 8 bits further each round, so le(0x118, 2) gives 18 01.
// The count may be at most 8, since a ninth round would shift a 64-bit value by 64, which is
// undefined.
inline std::string le(uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return out;
}

inline uint64_t fromLe(const std::string& bytes, size_t at, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        // Without the cast to uint8_t, a char of 0x80 or more could be sign-extended and fill the
        // upper bits with ones. at() throws if the string is too short.
        value = (value << 8) | static_cast<uint8_t>(bytes.at(at + static_cast<size_t>(i)));
    }
    return value;
}

// The length is taken as given, so a test can announce a size that differs from the payload. The
// casts keep 16 bits: type -1 goes out as FF FF.
inline std::string rawHeader(int type, int length, const std::string& magic = "ZOLK") {
    return magic + le(static_cast<uint16_t>(type), 2) + le(static_cast<uint16_t>(length), 2);
}

inline std::string queryBytes(int kind, int length = 4) {
    return rawHeader(1, length) + le(static_cast<uint16_t>(kind), 2) + le(0, 2);
}

inline std::string registerBytes(uint64_t id, int length = 8) {
    return rawHeader(4, length) + le(id, 8);
}

inline std::string votekickBytes(uint32_t key, uint64_t voter, uint64_t target, int length = 24) {
    return rawHeader(5, length) + le(key, 4) + le(0, 4) + le(voter, 8) + le(target, 8);
}

inline std::string textBytes(const std::string& text) {
    return rawHeader(3, static_cast<int>(text.size())) + text;
}

}  // namespace mv
