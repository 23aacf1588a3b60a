// Read-only access to the game's process: find it, attach, copy blocks of
// its memory, let it go. Portable code reads the game's memory only through
// this interface, so tests hand in a recorded image instead of a process.
// One instance is used by the game monitor's thread only; implementations
// need not be thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace mv {

// The game is a 32-bit program: every address in it fits 32 bits.
using GameAddress = uint32_t;

class ProcessMemory {
public:
    virtual ~ProcessMemory() = default;

    // The id of the game's process (the lowest one when several run), or 0
    // when none runs. Does not attach.
    virtual uint32_t findGameProcess() = 0;
    // Attaches to `processId` for reading only, dropping any earlier
    // attachment. False when the process cannot be opened; when the system
    // refuses access the reason is reported on the console once per call.
    virtual bool attach(uint32_t processId) = 0;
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
