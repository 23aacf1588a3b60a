// Where the game keeps what the monitor reads, and the two operations over
// it: locateGameData finds the data blocks by five code signatures once per
// attachment; refreshGameState reads every block once per monitor pass into
// the monitor's snapshot and into GameState. Both run on the game monitor's
// thread only. Everything read here is outside input: sizes and indices
// taken from it are bounded before use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/le.h"
#include "game/game_state.h"
#include "game/signature_scan.h"
#include "platform/process_memory.h"

namespace mv {

// The kill feed is the one block at a fixed address.
constexpr GameAddress kKillFeedAddress = 0xB80B80;

// Four chat lines of 160 bytes, the running line total and where the
// monitor's chat cursor starts. Line n sits in slot n mod 4.
struct ChatBlock {
    static constexpr size_t kSize = 1320;
    static constexpr size_t kSlots = 4;
    static constexpr size_t kLineBytes = 160;
    static constexpr size_t kTotalOffset = 1312;
    static constexpr size_t kStartOffset = 1316;

    std::array<uint8_t, kSize> raw{};

    int32_t chatTotal() const { return loadLe<int32_t>(raw.data() + kTotalOffset); }
    int32_t chatStart() const { return loadLe<int32_t>(raw.data() + kStartOffset); }
    // The text of line `number` (slot number mod 4, negative numbers too),
    // up to its NUL and never past its 160 bytes.
    std::string line(int64_t number) const;
};

struct KillEntry {
    uint8_t victim = 0;    // row of the victim
    uint8_t attacker = 0;  // row of the attacker; not below maxClients: the world
};

// 300 kill entries of 8 bytes and the running kill total; kill k sits in
// entry k mod 300.
struct KillFeed {
    static constexpr size_t kSize = 2404;
    static constexpr size_t kEntries = 300;
    static constexpr size_t kEntryBytes = 8;
    static constexpr size_t kTotalOffset = 2400;

    std::array<uint8_t, kSize> raw{};

    int32_t killTotal() const { return loadLe<int32_t>(raw.data() + kTotalOffset); }
    KillEntry entry(int64_t kill) const;
};

// The server's name text and its maximum number of clients.
struct ServerInfo {
    static constexpr size_t kSize = 404;
    static constexpr size_t kTextOffset = 36;
    static constexpr size_t kMaxClientsOffset = 328;

    std::array<uint8_t, kSize> raw{};

    bool hasText() const { return raw[kTextOffset] != 0; }
    uint32_t maxClients() const { return loadLe<uint32_t>(raw.data() + kMaxClientsOffset); }
};

// The match host's address (network order) and port (as PlayerSlot holds it).
struct HostEndpoint {
    static constexpr size_t kSize = 6;
    Ipv4 address;
    uint16_t port = 0;
};

// One of the five code signatures: its mask, its bytes ("??" where the mask
// leaves a byte open), where in a match the data's address sits and what is
// added to it, and the line printed when it is missing.
struct GameSignature {
    const char* mask;
    std::vector<uint8_t> pattern;
    uint32_t operandOffset;
    uint32_t adjustment;
    const char* missingMessage;
};

// The five signatures in search order: local identity, chat, player table,
// server info, host endpoint.
std::span<const GameSignature> gameSignatures();

// Where the blocks are; filled by locateGameData.
struct GameDataAddresses {
    GameAddress localId = 0;
    GameAddress chat = 0;
    GameAddress playerTable = 0;
    GameAddress serverInfo = 0;
    GameAddress hostEndpoint = 0;
};

// The attached game and the monitor's snapshot of its data. Owned by the
// game monitor's thread.
struct GameProcess {
    explicit GameProcess(ProcessMemory& processMemory) : memory(processMemory) {}

    ProcessMemory& memory;
    // Set when attached; cleared when the data could not be located.
    bool attached = false;
    GameDataAddresses addresses;

    ChatBlock gameChat;
    KillFeed killFeed;
    KillFeed previousKillFeed;
    ServerInfo serverInfo;
    // The player rows of the last refresh, maxClients of them.
    std::vector<PlayerSlot> players;
};

// Empties both tables of `state`, then finds the five signatures and
// stores the addresses they lead to. On the first signature missing (in
// table order) prints its message and returns false. Also false when an
// operand cannot be read.
bool locateGameData(GameProcess& game, GameState& state);

// Reads every block once and brings `state` in line: localId, maxClients
// (taken over only with a server name, and only within 1..kMaxClientLimit),
// the player table, the vote rows, presentCount and the host. False at the
// first block that cannot be read; what was stored before it stays.
// `unblockAll` (when set) lifts the firewall's blocks; it is called when the
// local player stops hosting.
bool refreshGameState(GameProcess& game, GameState& state,
                      const std::function<void()>& unblockAll = {});

}  // namespace mv
