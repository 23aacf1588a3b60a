// The limit on this process's open files (descriptors), for a server that
// sizes its connection caps to it. Linux only (platform/linux).
//
// Threads: any thread; the limit is the whole process's.
#pragma once

#include <cstdint>
#include <optional>

namespace mv {

// No limit reads as the largest uint64_t.
struct OpenFileLimit {
    uint64_t soft = 0;
    uint64_t hard = 0;
};

// None when the system does not say.
std::optional<OpenFileLimit> openFileLimit();

// Sets both limits; false when the system refuses (a soft limit above the
// hard one, or a hard limit raised without the privilege).
bool setOpenFileLimit(const OpenFileLimit& limit);

}  // namespace mv
