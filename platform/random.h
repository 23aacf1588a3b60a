// The operating system's random source (getrandom on Linux,
// BCryptGenRandom on Windows): for secrets a peer must not guess, such as
// registration keys. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mv {

// Fills `size` bytes from the system's random source. 0 on success, else
// the system's code (the bytes are then unspecified).
int32_t fillSystemRandom(void* data, size_t size);

}  // namespace mv
