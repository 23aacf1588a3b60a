/*
 * Checks the signature searches against images of pseudo-random bytes held in a RecordedMemory.
 * The tests plant patterns, mark pages unreadable and compare the address found, where 0 means no
 * match. A table with hand-written addresses pins both the block-wise and the page-by-page search;
 * the random rounds then take the page-by-page result as the reference. Block-wise searches in
 * those two tests are repeated for each compare kernel the processor supports.
 */
#include "game/signature_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "game/game_data.h"
#include "tests/game/recorded_memory.h"

namespace mv {
namespace {

// A match may start at kImageEnd - 1 and run on past the range, so its tail needs mapped bytes
// there.
constexpr size_t kImageBytes = kImageEnd - kImageStart + kPageSize;  // with the page after

// An image of pseudo-random bytes with the page after the range readable.
std::unique_ptr<RecordedMemory> randomImage(uint64_t seed) {
    auto memory = std::make_unique<RecordedMemory>();
    memory->map(kImageStart, kImageBytes);
    memory->fillRandom(kImageStart, kImageBytes, seed);
    // RecordedMemory refuses reads until it is attached, so the image is handed out ready to scan.
    memory->attach(RecordedMemory::kProcessId);
    return memory;
}

const std::vector<uint8_t> kPattern = {0xDE, 0xAD, 0x00, 0xBE, 0xEF, 0x11, 0x22};
constexpr const char* kMask = "xx?xxxx";

void plant(RecordedMemory& memory, GameAddress at) {
    memory.write(at, kPattern.data(), kPattern.size());
    const uint8_t other = 0x77;  // the open position holds anything
    // The pattern has 0x00 here and the image gets 0x77, so a search that compared the open
    // position would miss the plant.
    memory.write(at + 2, &other, 1);
}

// Each setup changes a fresh image before the scan.
struct ScanCase {
    const char* name;
    std::function<void(RecordedMemory&)> setup;
    std::string mask;
    GameAddress expected;
};

// Runs `body` once with every compare kernel this processor has.
template <typename Body>
void forEveryKernel(Body body) {
    const ScanKernel widest = scanKernel();
    for (ScanKernel k : {ScanKernel::Scalar, ScanKernel::Sse2, ScanKernel::Avx2}) {
        if (setScanKernel(k)) {
            SCOPED_TRACE(testing::Message() << "kernel " << static_cast<int>(k));
            body();
        }
    }
    // The kernel choice outlives this call, so the one in force before the loop is put back for
    // later tests.
    setScanKernel(widest);
}

TEST(SignatureScan, FindsTheFirstMatchByThePageRule) {
    const ScanCase cases[] = {
        {"first of two matches wins",
         [](RecordedMemory& m) {
             // The higher address is planted first, so the expected result depends on address
             // order and not on the order of writing.
             plant(m, 0x5A0010);
             plant(m, 0x480333);
         },
         kMask, 0x480333},
        {"match at a page start", [](RecordedMemory& m) { plant(m, 0x6A1000); }, kMask, 0x6A1000},
        {"match across a page boundary", [](RecordedMemory& m) { plant(m, 0x6A1FFD); }, kMask,
         0x6A1FFD},
        {"match across a block boundary",
         [](RecordedMemory& m) { plant(m, kImageStart + 3 * kScanBlockSize - 3); }, kMask,
         kImageStart + 3 * kScanBlockSize - 3},
        {"match at the last position reaches past the range",
         [](RecordedMemory& m) { plant(m, kImageEnd - 1); }, kMask, kImageEnd - 1},
        {"match past the range is not looked at", [](RecordedMemory& m) { plant(m, kImageEnd); },
         kMask, 0},
        {"all-open mask matches at the start", [](RecordedMemory&) {}, "????", kImageStart},
        {"empty mask matches at the start", [](RecordedMemory&) {}, "", kImageStart},
        {"all-open mask skips an unreadable first page",
         [](RecordedMemory& m) { m.setUnreadable(kImageStart); }, "????", kImageStart + 0x1000},
        {"match in an unreadable page is skipped",
         [](RecordedMemory& m) {
             plant(m, 0x450100);
             m.setUnreadable(0x450000);
             plant(m, 0x6B0000);
         },
         kMask, 0x6B0000},
        {"match running into an unreadable page is skipped",
         [](RecordedMemory& m) {
             // Two bytes lie in page 0x450000 and five in 0x451000, so the readable start alone is
             // not enough for a match.
             plant(m, 0x450FFE);
             m.setUnreadable(0x451000);
             plant(m, 0x452005);
         },
         kMask, 0x452005},
        {"match after a whole unreadable block",
         [](RecordedMemory& m) {
             for (GameAddress p = 0x500000; p < 0x520000; p += 0x1000)
                 m.setUnreadable(p);
             plant(m, 0x520000);
         },
         kMask, 0x520000},
        {"last position with the page after unreadable",
         [](RecordedMemory& m) {
             // Only the first byte lies inside the range; the other six fall in the page made
             // unreadable below.
             plant(m, kImageEnd - 1);
             m.setUnreadable(kImageEnd);
         },
         kMask, 0},
        {"no match", [](RecordedMemory&) {}, kMask, 0},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same seed gives each case identical background bytes, and a new image keeps plants
        // and unreadable pages from carrying over.
        auto memory = randomImage(1234);
        c.setup(*memory);
        forEveryKernel([&] { EXPECT_EQ(scanForSignature(*memory, c.mask, kPattern), c.expected); });
        EXPECT_EQ(scanPageByPage(*memory, c.mask, kPattern), c.expected);
    }
}

TEST(SignatureScan, RejectsMasksItCannotHonour) {
    auto memory = randomImage(7);
    // An all-open mask of permitted length matches at the image start, so a result of 0 can only
    // come from the length being refused.
    const std::string tooLong(kMaxSignatureLength + 1, '?');
    const std::vector<uint8_t> bytes(tooLong.size());
    EXPECT_EQ(scanForSignature(*memory, tooLong, bytes), 0u);
    // Four mask positions with two pattern bytes: comparing them all would read beyond the
    // pattern.
    EXPECT_EQ(scanForSignature(*memory, "xxxx", std::vector<uint8_t>{1, 2}), 0u);
}

// Random images, unreadable pages and planted signatures: the block-wise
// search must agree with the page-by-page rule on every one.
TEST(SignatureScan, AgreesWithThePageByPageRule) {
    const auto signatures = gameSignatures();
    // A fixed non-zero start makes each run draw the same places, so a failing round can be
    // repeated.
    uint64_t x = 99;
    auto next = [&x](uint32_t bound) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<uint32_t>(x % bound);
    };
    for (int round = 0; round < 3; ++round) {
        auto memory = randomImage(1000 + static_cast<uint64_t>(round));
        for (int i = 0; i < 8; ++i) {
            // Any address will do, as setUnreadable rounds it down to its page.
            memory->setUnreadable(kImageStart + next(kImageEnd - kImageStart));
        }
        for (size_t s = 0; s < signatures.size(); ++s) {
            const GameAddress place = kImageStart + next(kImageEnd - kImageStart);
            memory->write(place, signatures[s].pattern.data(), signatures[s].pattern.size());
            // Often right beside an unreadable page.
            if (next(2) == 0) {
                // Marks the page following the one that holds the start, which hides the signature
                // if its tail crosses over.
                memory->setUnreadable(place + static_cast<GameAddress>(kPageSize));
            }
        }
        for (size_t s = 0; s < signatures.size(); ++s) {
            SCOPED_TRACE(testing::Message() << "round " << round << " signature " << s + 1);
            // The planted place cannot serve as the answer: a later plant may overwrite it, an
            // unreadable page may hide it, or an earlier match may exist.
            const GameAddress expected =
                scanPageByPage(*memory, signatures[s].mask, signatures[s].pattern);
            forEveryKernel([&] {
                EXPECT_EQ(scanForSignature(*memory, signatures[s].mask, signatures[s].pattern),
                          expected);
            });
        }
    }
}

// All five in one pass give what five separate searches give.
TEST(SignatureScan, OnePassForSeveralEqualsSeparateSearches) {
    auto memory = randomImage(5);
    plant(*memory, 0x700000);
    plant(*memory, 0x401000);
    const std::vector<uint8_t> other = {0x0F, 0x1F, 0x44};
    memory->write(0x650000, other.data(), other.size());
    // The third mask has ten positions for a seven-byte pattern; it must yield 0 without
    // disturbing the results of its neighbours.
    const SignatureView views[] = {{kMask, kPattern}, {"xxx", other}, {"xxxxxxxxxx", kPattern}};
    const std::vector<GameAddress> found = findSignatures(*memory, views);
    // Stops the test here on a wrong size, since the checks below index the vector.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], 0x401000u);
    // Three bytes can also turn up by chance in the random image, so 0x650000 is not assumed to be
    // the first match.
    EXPECT_EQ(found[1], scanPageByPage(*memory, "xxx", other));
    EXPECT_EQ(found[2], 0u);  // longer than the pattern given
}

}  // namespace
}  // namespace mv
