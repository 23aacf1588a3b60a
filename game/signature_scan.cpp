// Design: one pass, block by block. A block of kScanBlockSize bytes is
// copied together with the page after it, so a match that starts in the
// block and runs over its end is still seen whole; every signature not yet
// found is searched in the block before the next block is read, so the
// copy is searched while it sits in the cache and reading stops as soon as
// all are found. In a block, a signature is looked for by its longest run
// of fixed bytes: two bytes of that run are compared sixteen positions at a
// time, and only where both match is the whole mask tested. On code, a
// two-byte anchor hits about once in 64 KiB, so nearly all the time goes to
// the vector compare.
#include "game/signature_scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define MV_SCAN_AVX2 1
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mv {
namespace {

constexpr size_t kRangeSize = kImageEnd - kImageStart;
constexpr size_t kWindowSize = kScanBlockSize + kPageSize;
constexpr size_t kWindowPages = kWindowSize / kPageSize;
static_assert(kScanBlockSize % kPageSize == 0 && kRangeSize % kPageSize == 0);

// How one signature is searched.
struct Plan {
    bool usable = false;
    size_t length = 0;
    size_t anchorOffset = 0;  // start of the longest fixed run
    size_t anchorLength = 0;
    std::vector<uint32_t> fixed;  // positions the mask fixes
    std::span<const uint8_t> pattern;
};

Plan makePlan(const SignatureView& signature) {
    Plan plan;
    plan.length = signature.mask.size();
    if (plan.length > kMaxSignatureLength || signature.pattern.size() < plan.length) {
        return plan;
    }
    plan.usable = true;
    plan.pattern = signature.pattern;
    size_t runStart = 0;
    for (size_t j = 0; j < plan.length; ++j) {
        if (signature.mask[j] != 'x') {
            runStart = j + 1;
            continue;
        }
        plan.fixed.push_back(static_cast<uint32_t>(j));
        if (j + 1 - runStart > plan.anchorLength) {
            plan.anchorLength = j + 1 - runStart;
            plan.anchorOffset = runStart;
        }
    }
    return plan;
}

size_t findPairScalar(const uint8_t* d, size_t q, size_t to, uint8_t a, uint8_t b) {
    for (; q < to; ++q) {
        if (d[q] == a && d[q + 1] == b) {
            return q;
        }
    }
    return to;
}

#if defined(MV_SCAN_AVX2)
// 32 positions a compare, on processors that have AVX2 (checked at run time).
__attribute__((target("avx2"))) size_t findPairAvx2(const uint8_t* d, size_t q, size_t to,
                                                    uint8_t a, uint8_t b) {
    const __m256i va = _mm256_set1_epi8(static_cast<char>(a));
    const __m256i vb = _mm256_set1_epi8(static_cast<char>(b));
    auto hits = [&](size_t at) __attribute__((target("avx2"))) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + at));
        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + at + 1));
        return _mm256_and_si256(_mm256_cmpeq_epi8(first, va), _mm256_cmpeq_epi8(second, vb));
    };
    for (; q + 64 <= to; q += 64) {
        const __m256i h0 = hits(q);
        const __m256i h1 = hits(q + 32);
        if (_mm256_movemask_epi8(_mm256_or_si256(h0, h1)) == 0) {
            continue;
        }
        const uint64_t bits =
            static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(h0))) |
            static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(h1))) << 32;
        return q + static_cast<size_t>(__builtin_ctzll(bits));
    }
    return findPairScalar(d, q, to, a, b);
}

#endif

ScanKernel widestKernel() {
#if defined(MV_SCAN_AVX2)
    if (__builtin_cpu_supports("avx2")) {
        return ScanKernel::Avx2;
    }
#endif
#if defined(__SSE2__)
    return ScanKernel::Sse2;
#else
    return ScanKernel::Scalar;
#endif
}

std::atomic<ScanKernel> kernel{widestKernel()};

// The first q in [from, to) with d[q] == a and d[q + 1] == b, or `to`.
// d[to] must be readable.
size_t findPair(const uint8_t* d, size_t from, size_t to, uint8_t a, uint8_t b) {
    size_t q = from;
    const ScanKernel use = kernel.load(std::memory_order_relaxed);
#if defined(MV_SCAN_AVX2)
    if (use == ScanKernel::Avx2) {
        return findPairAvx2(d, q, to, a, b);
    }
#endif
#if defined(__SSE2__)
    if (use == ScanKernel::Scalar) {
        return findPairScalar(d, q, to, a, b);
    }
    const __m128i va = _mm_set1_epi8(static_cast<char>(a));
    const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
    auto hits = [&](size_t at) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + at + 1));
        return _mm_and_si128(_mm_cmpeq_epi8(first, va), _mm_cmpeq_epi8(second, vb));
    };
    for (; q + 64 <= to; q += 64) {
        const __m128i h0 = hits(q);
        const __m128i h1 = hits(q + 16);
        const __m128i h2 = hits(q + 32);
        const __m128i h3 = hits(q + 48);
        const __m128i any = _mm_or_si128(_mm_or_si128(h0, h1), _mm_or_si128(h2, h3));
        if (_mm_movemask_epi8(any) == 0) {
            continue;
        }
        const uint64_t bits =
            static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(h0))) |
            static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(h1))) << 16 |
            static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(h2))) << 32 |
            static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(h3))) << 48;
        return q + static_cast<size_t>(__builtin_ctzll(bits));
    }
#endif
    return findPairScalar(d, q, to, a, b);
}

// One block of the image and the page after it, with the pages that could
// not be read zeroed and marked.
class Window {
public:
    Window() : bytes_(kWindowSize) {}

    void fill(ProcessMemory& memory, GameAddress start) {
        if (memory.read(start, bytes_.data(), kWindowSize)) {
            pageOk_.fill(true);
            allReadable_ = true;
            return;
        }
        // Usually only the page after the block is missing (the end of the
        // image); try the block whole before going page by page.
        allReadable_ = false;
        if (memory.read(start, bytes_.data(), kScanBlockSize)) {
            std::fill(pageOk_.begin(), pageOk_.end() - 1, true);
            fillPage(memory, start, kWindowPages - 1);
            return;
        }
        for (size_t page = 0; page < kWindowPages; ++page) {
            fillPage(memory, start, page);
        }
    }

    const uint8_t* data() const { return bytes_.data(); }

    // Every page that bytes [offset, offset + max(length, 1)) touch was read.
    bool readable(size_t offset, size_t length) const {
        if (allReadable_) {
            return true;
        }
        const size_t last = (offset + std::max<size_t>(length, 1) - 1) / kPageSize;
        for (size_t page = offset / kPageSize; page <= last; ++page) {
            if (!pageOk_[page]) {
                return false;
            }
        }
        return true;
    }

private:
    void fillPage(ProcessMemory& memory, GameAddress start, size_t page) {
        uint8_t* at = bytes_.data() + page * kPageSize;
        pageOk_[page] =
            memory.read(start + static_cast<GameAddress>(page * kPageSize), at, kPageSize);
        if (!pageOk_[page]) {
            std::memset(at, 0, kPageSize);
        }
    }

    std::vector<uint8_t> bytes_;
    std::array<bool, kWindowPages> pageOk_{};
    bool allReadable_ = false;
};

// The first position in [0, positions) of the window where the signature
// matches, or `positions`.
size_t searchWindow(const Window& window, size_t positions, const Plan& plan) {
    const uint8_t* d = window.data();
    const size_t k = plan.anchorOffset;
    for (size_t p = 0; p < positions; ++p) {
        if (plan.anchorLength >= 2) {
            p = findPair(d, p + k, positions + k, plan.pattern[k], plan.pattern[k + 1]) - k;
        } else if (plan.anchorLength == 1) {
            const void* hit = std::memchr(d + p + k, plan.pattern[k], positions - p);
            p = hit != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - d) - k
                               : positions;
        }
        if (p >= positions) {
            break;
        }
        bool match = true;
        for (uint32_t j : plan.fixed) {
            if (d[p + j] != plan.pattern[j]) {
                match = false;
                break;
            }
        }
        if (match && window.readable(p, plan.length)) {
            return p;
        }
    }
    return positions;
}

}  // namespace

ScanKernel scanKernel() {
    return kernel.load();
}

bool setScanKernel(ScanKernel wanted) {
    const ScanKernel widest = widestKernel();
    if (static_cast<uint8_t>(wanted) > static_cast<uint8_t>(widest)) {
        return false;
    }
    kernel.store(wanted);
    return true;
}

std::vector<GameAddress> findSignatures(ProcessMemory& memory,
                                        std::span<const SignatureView> signatures) {
    std::vector<GameAddress> found(signatures.size(), 0);
    std::vector<Plan> plans;
    plans.reserve(signatures.size());
    size_t pending = 0;
    for (const SignatureView& signature : signatures) {
        plans.push_back(makePlan(signature));
        pending += plans.back().usable ? 1 : 0;
    }
    Window window;
    for (size_t block = 0; block < kRangeSize && pending > 0; block += kScanBlockSize) {
        const auto blockStart = static_cast<GameAddress>(kImageStart + block);
        window.fill(memory, blockStart);
        const size_t positions = std::min(kScanBlockSize, kRangeSize - block);
        for (size_t i = 0; i < plans.size(); ++i) {
            if (!plans[i].usable || found[i] != 0) {
                continue;
            }
            const size_t p = searchWindow(window, positions, plans[i]);
            if (p < positions) {
                found[i] = blockStart + static_cast<GameAddress>(p);
                --pending;
            }
        }
    }
    return found;
}

GameAddress scanForSignature(ProcessMemory& memory, std::string_view mask,
                             std::span<const uint8_t> pattern) {
    const SignatureView one[] = {{mask, pattern}};
    return findSignatures(memory, one)[0];
}

GameAddress scanPageByPage(ProcessMemory& memory, std::string_view mask,
                           std::span<const uint8_t> pattern) {
    const size_t n = mask.size();
    if (n > kMaxSignatureLength || pattern.size() < n) {
        return 0;
    }
    std::vector<uint8_t> page(kPageSize);
    std::vector<uint8_t> next(kPageSize);
    for (GameAddress start = kImageStart; start < kImageEnd; start += kPageSize) {
        if (!memory.read(start, page.data(), kPageSize)) {
            continue;
        }
        bool nextRead = false;
        bool nextOk = false;
        for (size_t i = 0; i < kPageSize; ++i) {
            bool match = true;
            for (size_t j = 0; j < n && match; ++j) {
                const size_t at = i + j;
                uint8_t byte = 0;
                if (at < kPageSize) {
                    byte = page[at];
                } else {
                    if (!nextRead) {
                        nextOk = memory.read(start + static_cast<GameAddress>(kPageSize),
                                             next.data(), kPageSize);
                        nextRead = true;
                    }
                    if (!nextOk) {
                        match = false;
                        break;
                    }
                    byte = next[at - kPageSize];
                }
                match = mask[j] != 'x' || byte == pattern[j];
            }
            if (match) {
                return start + static_cast<GameAddress>(i);
            }
        }
    }
    return 0;
}

}  // namespace mv
