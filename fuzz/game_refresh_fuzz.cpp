// libFuzzer target: the game's memory as outside input. A fake process holds
// the six blocks the monitor reads (local id, chat, kill feed, server info,
// player table, host endpoint), first as a plausible 18-player match; the
// input is a list of edits to those blocks and monitor passes:
//   op 0: overwrite bytes of a block at an offset
//   op 1: set one of the counters and sizes the refresh trusts least
//   op 2: make one block unreadable (or all readable again)
//   op 3: one pass: refresh, then the chat lines, the kill lines and the
//         title, as the monitor does them
// After every pass: the refresh fails exactly when a block was unreadable;
// the tables keep 1..kMaxClientLimit rows and take a new size only from a
// server info with a name; the chat cursor meets the game's total; at most
// four chat lines are printed, each within its 160 bytes and without
// control bytes; every log entry fits its ring and carries no markup but
// the kill line's own, which stays whole; the title is within its bounds.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/le.h"
#include "game/game_data.h"
#include "game/game_monitor.h"
#include "game/game_state.h"
#include "platform/console.h"
#include "platform/process_memory.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

enum BlockIndex : size_t { kLocal, kChat, kKills, kServer, kTable, kEndpoint, kBlocks };

constexpr mv::GameAddress kBase = 0x01000000;
constexpr mv::GameAddress kAddresses[kBlocks] = {
    kBase, kBase + 0x100, mv::kKillFeedAddress, kBase + 0x800, kBase + 0x1000, kBase + 0xC000};
constexpr size_t kSizes[kBlocks] = {8,
                                    mv::ChatBlock::kSize,
                                    mv::KillFeed::kSize,
                                    mv::ServerInfo::kSize,
                                    mv::GameState::kMaxClientLimit* mv::PlayerSlot::kSize,
                                    mv::HostEndpoint::kSize};
constexpr int kMaxPasses = 12;
constexpr uint32_t kHost = 0x0A000005;  // 10.0.0.5, the sixth row

// The six blocks; a read must name a block's start and fit in it.
class FuzzMemory final : public mv::ProcessMemory {
public:
    FuzzMemory() {
        for (size_t i = 0; i < kBlocks; ++i) {
            blocks[i].assign(kSizes[i], 0);
        }
    }
    uint32_t findGameProcess() override { return 1; }
    mv::AttachResult attach(uint32_t) override { return mv::AttachResult::Attached; }
    std::string refusalAdvice() override { return {}; }
    void detach() override {}
    bool read(mv::GameAddress address, void* buffer, size_t size) override {
        for (size_t i = 0; i < kBlocks; ++i) {
            if (address == kAddresses[i]) {
                if (i == unreadable || size > blocks[i].size()) {
                    return false;
                }
                std::memcpy(buffer, blocks[i].data(), size);
                return true;
            }
        }
        return false;
    }
    template <typename T>
    void put(size_t block, size_t offset, T value) {
        mv::storeLe<T>(blocks[block].data() + offset, value);
    }

    std::array<std::vector<uint8_t>, kBlocks> blocks;
    size_t unreadable = kBlocks;  // none
};

class MemoryConsole final : public mv::Console {
public:
    void write(std::string_view text) override { text_.append(text); }
    void setTitle(std::string_view) override {}
    bool readLine(std::string&, size_t, bool&) override { return false; }
    void waitForKey() override {}
    std::string take() { return std::exchange(text_, {}); }

private:
    std::string text_;
};

// 18 players named "^1player<i>" with ids and addresses, the sixth hosting;
// three chat lines; a few kills.
void setUpMatch(FuzzMemory& memory) {
    memory.put<uint64_t>(kLocal, 0, 1000);
    for (size_t i = 0; i < 3; ++i) {
        const std::string line = "^2someone: hello <b>" + std::to_string(i) + "</b>";
        std::memcpy(memory.blocks[kChat].data() + i * mv::ChatBlock::kLineBytes, line.data(),
                    line.size());
    }
    memory.put<int32_t>(kChat, mv::ChatBlock::kTotalOffset, 3);
    memory.put<int32_t>(kChat, mv::ChatBlock::kStartOffset, 1);
    for (size_t k = 0; k < 5; ++k) {
        memory.blocks[kKills][k * mv::KillFeed::kEntryBytes] = static_cast<uint8_t>(k);
        memory.blocks[kKills][k * mv::KillFeed::kEntryBytes + 1] = static_cast<uint8_t>(k * 7);
    }
    memory.put<int32_t>(kKills, mv::KillFeed::kTotalOffset, 5);
    const std::string server = "a server";
    std::memcpy(memory.blocks[kServer].data() + mv::ServerInfo::kTextOffset, server.data(),
                server.size());
    memory.put<uint32_t>(kServer, mv::ServerInfo::kMaxClientsOffset, 18);
    for (size_t i = 0; i < 18; ++i) {
        mv::PlayerSlot row;
        row.setName("^1player" + std::to_string(i));
        row.setAddress(mv::addressFromNumber(0x0A000000 + static_cast<uint32_t>(i)));
        row.setPort(static_cast<uint16_t>(27000 + i));
        row.setCommunityId(1000 + i);
        std::memcpy(memory.blocks[kTable].data() + i * mv::PlayerSlot::kSize, row.raw.data(),
                    mv::PlayerSlot::kSize);
    }
    memory.put<uint32_t>(kEndpoint, 0, __builtin_bswap32(kHost));  // first octet first
    memory.put<uint16_t>(kEndpoint, 4, 27005);
}

void setField(FuzzMemory& memory, FuzzedDataProvider& input) {
    const auto value = input.ConsumeIntegral<uint32_t>();
    switch (input.ConsumeIntegralInRange<int>(0, 6)) {
        case 0:
            memory.put<uint32_t>(kChat, mv::ChatBlock::kTotalOffset, value);
            break;
        case 1:
            memory.put<uint32_t>(kChat, mv::ChatBlock::kStartOffset, value);
            break;
        case 2:
            memory.put<uint32_t>(kKills, mv::KillFeed::kTotalOffset, value);
            break;
        case 3:
            memory.put<uint32_t>(kServer, mv::ServerInfo::kMaxClientsOffset, value);
            break;
        case 4:
            memory.blocks[kServer][mv::ServerInfo::kTextOffset] = static_cast<uint8_t>(value);
            break;
        case 5:
            memory.put<uint64_t>(kLocal, 0, 1000 + value % 24);
            break;
        default:
            // The host endpoint onto a row's address and port, or anywhere.
            memory.put<uint32_t>(kEndpoint, 0, __builtin_bswap32(0x0A000000 + value % 70));
            memory.put<uint16_t>(kEndpoint, 4, static_cast<uint16_t>(27000 + (value >> 8) % 70));
            break;
    }
}

bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// A kill line carries exactly one "<b>" and, after it, one "</b>"; without
// those, no angle bracket is left in any entry.
bool hasStrayMarkup(std::string entry, bool killLine) {
    if (killLine && !entry.empty()) {
        const size_t open = entry.find("<b>");
        const size_t close = entry.find("</b>");
        if (open == std::string::npos || close == std::string::npos || close < open) {
            return true;
        }
        entry.erase(close, 4);
        entry.erase(open, 3);
    }
    return entry.find_first_of("<>") != std::string::npos;
}

void checkLog(const mv::LogRing& log, bool killLog) {
    for (const std::string& entry : log.snapshot().entries) {
        if (entry.size() > mv::LogRing::kMaxChars) {
            fail("log entry longer than its ring allows");
        }
        if (hasStrayMarkup(entry, killLog)) {
            fail("a log entry with half a tag, or markup from a name or chat text");
        }
    }
}

// The monitor's host row: the last row at the host's address.
int32_t hostIndex(const std::vector<mv::PlayerSlot>& rows, const mv::Ipv4& host) {
    int32_t index = -1;
    for (size_t i = 0; i < rows.size() && !host.isZero(); ++i) {
        if (mv::sameAddress(rows[i].address(), host) == 0) {
            index = static_cast<int32_t>(i);
        }
    }
    return index;
}

struct Monitor {
    FuzzMemory memory;
    mv::GameProcess game{memory};
    mv::GameState state;
    MemoryConsole out;
    int32_t chatCursor = -1;
    bool primed = false;
};

void pass(Monitor& m, FuzzedDataProvider& input) {
    const uint32_t before = m.state.maxClients.load();
    const bool unreadable = m.memory.unreadable < kBlocks;
    const bool refreshed = mv::refreshGameState(m.game, m.state);
    if (refreshed == unreadable) {
        fail("refresh result does not follow the readable blocks");
    }
    const uint32_t after = m.state.maxClients.load();
    if (after < 1 || after > mv::GameState::kMaxClientLimit) {
        fail("table size out of range");
    }
    if (after != before &&
        (after != m.game.serverInfo.maxClients() || !m.game.serverInfo.hasText())) {
        fail("table size taken from something else than a named server info");
    }
    {
        mv::MutexLock lock(m.state.voteLock);
        if (m.state.voteSlots.size() != after || m.state.copyPlayers().size() != after) {
            fail("tables out of step with their size");
        }
        // A refresh that stops before the rows leaves the last count.
        if (refreshed && m.state.presentCount.load() > after) {
            fail("more players present than rows");
        }
    }
    m.out.take();
    if (!refreshed) {
        return;  // the monitor lets the game go here
    }
    if (m.game.players.size() != after) {
        fail("snapshot rows out of step with the table");
    }

    mv::showChatLines(m.game.gameChat, m.chatCursor, m.state);
    if (m.chatCursor != m.game.gameChat.chatTotal()) {
        fail("chat cursor does not meet the game's total");
    }
    const std::string printed = m.out.take();
    size_t lines = 0;
    for (size_t at = 0; at < printed.size(); ++lines) {
        const size_t end = printed.find('\n', at);
        if (end == std::string::npos || end - at > mv::ChatBlock::kLineBytes ||
            hasControl(std::string_view(printed).substr(at, end - at))) {
            fail("a chat line unterminated, too long or with control bytes");
        }
        at = end + 1;
    }
    if (lines > 4) {
        fail("more than four chat lines in one pass");
    }

    if (!m.primed) {
        m.game.previousKillFeed = m.game.killFeed;
        m.primed = true;
    }
    const uint32_t killsBefore = m.state.killLog.count();
    mv::collectKillLines(m.game.previousKillFeed, m.game.killFeed, m.game.players, m.state);
    if (m.game.killFeed.killTotal() != 0 &&
        m.state.killLog.count() - killsBefore > mv::KillFeed::kEntries) {
        fail("more kill lines than the game's ring holds");
    }
    checkLog(m.state.chatLog, false);
    checkLog(m.state.killLog, true);

    // The monitor's own host row, and any row number at all.
    const int32_t candidates[] = {hostIndex(m.game.players, m.state.hostAddress.load()),
                                  input.ConsumeIntegral<int32_t>()};
    for (const int32_t index : candidates) {
        const std::string title = mv::monitorTitle(m.game.players, index, index % 2 == 0);
        if (title.size() > std::strlen("Morvellan: ") + mv::PlayerSlot::kSize +
                               std::strlen(" | Morvellan Enabled")) {
            fail("title longer than a name allows");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    Monitor m;
    mv::setConsole(&m.out);
    setUpMatch(m.memory);
    m.game.addresses = {kAddresses[kLocal], kAddresses[kChat], kAddresses[kTable],
                        kAddresses[kServer], kAddresses[kEndpoint]};
    int passes = 0;
    while (input.remaining_bytes() > 0 && passes < kMaxPasses) {
        switch (input.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: {
                const size_t block = input.ConsumeIntegralInRange<size_t>(0, kBlocks - 1);
                const size_t offset =
                    input.ConsumeIntegralInRange<size_t>(0, m.memory.blocks[block].size() - 1);
                const std::string bytes = input.ConsumeRandomLengthString(
                    std::min<size_t>(m.memory.blocks[block].size() - offset, 512));
                std::memcpy(m.memory.blocks[block].data() + offset, bytes.data(), bytes.size());
                break;
            }
            case 1:
                setField(m.memory, input);
                break;
            case 2:
                m.memory.unreadable = input.ConsumeIntegralInRange<size_t>(0, kBlocks);
                break;
            default:
                pass(m, input);
                ++passes;
                break;
        }
    }
    pass(m, input);
    mv::setConsole(nullptr);
    return 0;
}
