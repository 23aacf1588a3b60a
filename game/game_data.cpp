// Design: the refresh reads whole blocks into the monitor's snapshot and
// only then interprets them, so every index and size it uses is checked
// against the copy it holds, never against the game. The host is looked for
// only when the host's address changes; while the endpoint stays put the
// rows are not searched again.
#include "game/game_data.h"

#include <algorithm>
#include <cstring>

#include "common/admin_ports.h"
#include "common/console_text.h"
#include "common/no_destructor.h"
#include "game/log_lines.h"
#include "platform/console.h"

namespace mv {
namespace {

// "B9 ?? 57" -> {0xB9, 0x00, 0x57}: open bytes are stored as 0.
std::vector<uint8_t> patternFromText(const char* text) {
    std::vector<uint8_t> bytes;
    for (const char* p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        auto nibble = [](char c) {
            return static_cast<uint8_t>(c >= 'A'               ? c - 'A' + 10
                                        : c >= '0' && c <= '9' ? c - '0'
                                                               : 0);
        };
        bytes.push_back(static_cast<uint8_t>(nibble(p[0]) << 4 | nibble(p[1])));
        p += 2;
    }
    return bytes;
}

std::vector<GameSignature> makeSignatures() {
    return {
        {"x????xxxxx", patternFromText("B9 ?? ?? ?? ?? 57 8D 64 24 00"), 1, 0,
         "Problem finding steam id..\n"},
        {"xx????xxxxxx", patternFromText("8D 89 ?? ?? ?? ?? 8D 04 92 C1 E0 05"), 2, 0,
         "Problem finding chat info..\n"},
        {"x????xxx????x????x????xx????????xx????????xx????????xx????????xx????????x????xxxx",
         patternFromText("68 ?? ?? ?? ?? 6A 00 68 ?? ?? ?? ?? E8 ?? ?? ?? ?? 68 ?? ?? ?? ?? "
                         "C7 05 ?? ?? ?? ?? ?? ?? ?? ?? C7 05 ?? ?? ?? ?? ?? ?? ?? ?? "
                         "C7 05 ?? ?? ?? ?? ?? ?? ?? ?? C7 05 ?? ?? ?? ?? ?? ?? ?? ?? "
                         "C7 05 ?? ?? ?? ?? ?? ?? ?? ?? E8 ?? ?? ?? ?? 83 C4 10 C3"),
         64, 48, "Problem finding connection info..\n"},
        {"xx????x????x????xx????",
         patternFromText("53 68 ?? ?? ?? ?? E8 ?? ?? ?? ?? 68 ?? ?? ?? ?? 53 68 ?? ?? ?? ??"), 2, 0,
         "Problem finding server info..\n"},
        {"x????x????xxx", patternFromText("68 ?? ?? ?? ?? E8 ?? ?? ?? ?? 8B F8 57"), 1, 7814,
         "Problem finding server address info..\n"},
    };
}

template <size_t N>
bool readBlock(ProcessMemory& memory, GameAddress address, std::array<uint8_t, N>& block) {
    return memory.read(address, block.data(), N);
}

}  // namespace

std::string ChatBlock::line(int64_t number) const {
    const auto slot = static_cast<size_t>(((number % 4) + 4) % 4);
    const auto* begin = reinterpret_cast<const char*>(raw.data() + slot * kLineBytes);
    const void* nul = std::memchr(begin, 0, kLineBytes);
    const size_t length =
        nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - begin) : kLineBytes;
    return std::string(begin, length);
}

KillEntry KillFeed::entry(int64_t kill) const {
    const auto index = static_cast<size_t>(((kill % 300) + 300) % 300);
    return KillEntry{raw[index * kEntryBytes], raw[index * kEntryBytes + 1]};
}

std::span<const GameSignature> gameSignatures() {
    // Never destroyed: the monitor's thread is never joined and may be
    // locating a game while the exit path runs the static destructors.
    static NoDestructor<const std::vector<GameSignature>> signatures(makeSignatures());
    return *signatures;
}

bool locateGameData(GameProcess& game, GameState& state) {
    game.attached = true;
    state.emptyTables();

    const std::span<const GameSignature> signatures = gameSignatures();
    std::vector<SignatureView> views;
    for (const GameSignature& signature : signatures) {
        views.push_back({signature.mask, signature.pattern});
    }
    // All five are found in one pass over the image; the outcome is as if
    // each were searched in turn and the search stopped at the first gap.
    const std::vector<GameAddress> matches = findSignatures(game.memory, views);
    GameAddress* targets[] = {&game.addresses.localId, &game.addresses.chat,
                              &game.addresses.playerTable, &game.addresses.serverInfo,
                              &game.addresses.hostEndpoint};
    for (size_t i = 0; i < signatures.size(); ++i) {
        if (matches[i] == 0) {
            report("%s", signatures[i].missingMessage);
            return false;
        }
        std::array<uint8_t, 4> operand{};
        if (!readBlock(game.memory, matches[i] + signatures[i].operandOffset, operand)) {
            return false;
        }
        *targets[i] = loadLe<uint32_t>(operand.data()) + signatures[i].adjustment;
    }
    return true;
}

bool refreshGameState(GameProcess& game, GameState& state,
                      const std::function<void()>& unblockAll) {
    ProcessMemory& memory = game.memory;
    const GameDataAddresses& at = game.addresses;

    std::array<uint8_t, 8> localId{};
    if (!readBlock(memory, at.localId, localId)) {
        return false;
    }
    state.localId.store(loadLe<uint64_t>(localId.data()));

    if (!readBlock(memory, at.chat, game.gameChat.raw)) {
        return false;
    }
    game.previousKillFeed = game.killFeed;
    if (!readBlock(memory, kKillFeedAddress, game.killFeed.raw)) {
        return false;
    }
    if (!readBlock(memory, at.serverInfo, game.serverInfo.raw)) {
        return false;
    }

    const uint32_t max = game.serverInfo.maxClients();
    if (max != state.maxClients.load() && game.serverInfo.hasText() && max >= 1 &&
        max <= GameState::kMaxClientLimit) {
        report("Max Clients set to: %i\n", static_cast<int>(max));
        MutexLock hold(state.voteLock);
        state.resizeTables(max);
    }

    std::vector<PlayerSlot>& rows = game.players;
    rows.resize(state.maxClients.load());
    if (!memory.read(at.playerTable, rows.data(), rows.size() * PlayerSlot::kSize)) {
        return false;
    }
    state.renewTables(rows);

    std::array<uint8_t, HostEndpoint::kSize> endpointBytes{};
    if (!readBlock(memory, at.hostEndpoint, endpointBytes)) {
        return false;
    }
    HostEndpoint endpoint;
    std::memcpy(endpoint.address.bytes.data(), endpointBytes.data(), 4);
    endpoint.port = loadLe<uint16_t>(endpointBytes.data() + 4);

    if (sameAddress(endpoint.address, state.hostAddress.load()) == 0) {
        return true;
    }
    const bool wasHost = state.localIsHost();
    state.hostAddress.store(endpoint.address);
    state.hostId.store(0);
    state.registrationKey.store(0);
    state.hostEnabled.store(false);
    state.registered.store(false);
    state.hostAdminPort.store(kAdminPortFirst);
    // What the old host's tool reported is no count of the new host's.
    state.forgetHostCounts();
    bool anotherHostsNow = false;
    if (!endpoint.address.isZero()) {
        const CommunityId local = state.localId.load();
        for (const PlayerSlot& row : rows) {
            if (sameAddress(row.address(), endpoint.address) != 0 || row.port() != endpoint.port) {
                continue;
            }
            anotherHostsNow = anotherHostsNow || row.communityId() != local;
            state.hostId.store(row.communityId());
            report("Server set to: %s\n", consoleSafe(row.name()).c_str());
        }
    }
    // The blocks were the local player's as host. They go when another
    // player's row hosts now, and also when no row names the local player as
    // host any more (the match has no host, or the new host's row is not in
    // the table): otherwise they would stay for up to five minutes against a
    // player who may well host the next match he joins.
    if (wasHost && (anotherHostsNow || !state.localIsHost())) {
        if (unblockAll) {
            unblockAll();
        }
    }
    return true;
}

}  // namespace mv
