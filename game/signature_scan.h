// Searching the game's program image for masked byte patterns. The rule is
// the simple one: the first position in address order, from kImageStart up
// to kImageEnd, where every 'x' position of the mask equals the pattern
// (any other mask character matches every byte). A match may reach past the
// end of a page, or of the range, into the bytes that follow, but only into
// bytes that could be read: a position whose bytes touch an unreadable page
// never matches. Runs on the game monitor's thread; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/process_memory.h"

namespace mv {

constexpr GameAddress kImageStart = 0x400000;
constexpr GameAddress kImageEnd = 0x7F0000;  // first address not searched
constexpr size_t kPageSize = 4096;
// A match starts below kImageEnd and may reach at most one page past it.
constexpr size_t kMaxSignatureLength = kPageSize + 1;
// The image is copied in blocks of this size, each with the page after it.
constexpr size_t kScanBlockSize = 64 * 1024;

// How positions are compared: one at a time, 16 or 32 at a time. The
// widest the processor has is used unless a test picks another.
enum class ScanKernel : uint8_t { Scalar = 0, Sse2 = 1, Avx2 = 2 };
ScanKernel scanKernel();
// False (and no change) when the processor lacks the kernel.
bool setScanKernel(ScanKernel kernel);

struct SignatureView {
    std::string_view mask;
    std::span<const uint8_t> pattern;  // at least mask.size() bytes
};

// The first match of every signature, in one pass over the image: each
// block is read once (a block that cannot be read whole is read page by
// page, skipping unreadable pages) and searched for every signature not yet
// found, by its longest fixed run first. Entry i is the game address of
// signature i's first match, or 0 when it has none (also for a mask longer
// than kMaxSignatureLength or a pattern shorter than its mask). An empty
// mask matches at kImageStart.
std::vector<GameAddress> findSignatures(ProcessMemory& memory,
                                        std::span<const SignatureView> signatures);

// One signature: the same as findSignatures with one entry.
GameAddress scanForSignature(ProcessMemory& memory, std::string_view mask,
                             std::span<const uint8_t> pattern);

// The same rule read page by page, 4096 bytes a read, testing every
// position: the measure against which the fast search is checked and timed.
GameAddress scanPageByPage(ProcessMemory& memory, std::string_view mask,
                           std::span<const uint8_t> pattern);

}  // namespace mv
