// Read-only access to the game's process: find it, attach, copy blocks of
// its memory, let it go. Portable code reads the game's memory only through
// this interface, so tests hand in a recorded image instead of a process.
// One instance is used by the game monitor's thread only; implementations
// need not be thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace mv {

// The game is a 32-bit program: every address in it fits 32 bits.
using GameAddress = uint32_t;

enum class AttachResult {
    Attached,
    Refused,  // the system denies this tool access to the process
    Failed,   // anything else (the process is gone)
};

class ProcessMemory {
public:
    virtual ~ProcessMemory() = default;

    // The id of the game's process, or 0 when none runs. Does not attach.
    // Linux: a copy run as an ordinary user takes only a game of its own
    // user (saying once per process that another user's game is left
    // alone); run as root it takes any, the user's who started it through
    // sudo first; the lowest id among equals. Windows: the first in the
    // system's process list.
    virtual uint32_t findGameProcess() = 0;
    // Attaches to `processId` for reading only, dropping any earlier
    // attachment. Prints nothing; the caller says why it failed.
    virtual AttachResult attach(uint32_t processId) = 0;
    // After a refusal: what the user can do about it, as one sentence.
    virtual std::string refusalAdvice() = 0;
    // Copies `size` bytes from `address` in the attached process into
    // `buffer`. True only if the whole block was copied; on false the
    // buffer's contents are unspecified. False when nothing is attached.
    virtual bool read(GameAddress address, void* buffer, size_t size) = 0;
    // Forgets the attachment; reads fail until the next attach.
    virtual void detach() = 0;
};

// The system's implementation (Linux: /proc and process_vm_readv).
std::unique_ptr<ProcessMemory> makeSystemProcessMemory();

}  // namespace mv
