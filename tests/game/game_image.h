// A recorded game laid out as the monitor expects it: a pseudo-random
// program image holding the five signatures, whose operands lead to data
// blocks, and the kill feed at its fixed address; with setters for what a
// match changes. Used by the refresh and monitor tests and the benchmarks.
#pragma once

#include <cstring>
#include <string>

#include "game/game_data.h"
#include "game/signature_scan.h"
#include "tests/game/recorded_memory.h"

namespace mv {

class GameImage {
public:
    static constexpr GameAddress kData = 0x01000000;
    static constexpr GameAddress kLocalId = kData;
    static constexpr GameAddress kChat = kData + 0x100;
    static constexpr GameAddress kServerInfo = kData + 0x800;
    static constexpr GameAddress kPlayerTable = kData + 0x1000;
    static constexpr GameAddress kHostEndpoint = kData + 0xC000;
    static constexpr size_t kTableRows = 128;

    // Where each signature sits, offsets into the image; by default in its
    // last quarter, the third over a 64 KiB block boundary.
    static constexpr GameAddress kDefaultPlaces[5] = {0x300100, 0x31A0C4, 0x32FFE0, 0x3A0FF8,
                                                      0x3EF7F0};

    explicit GameImage(const GameAddress (&places)[5] = kDefaultPlaces) {
        memory.map(kImageStart, kImageEnd - kImageStart + kPageSize);
        memory.fillRandom(kImageStart, kImageEnd - kImageStart + kPageSize, 0x5EED);
        memory.map(kData, 0x10000);
        memory.map(kKillFeedAddress & ~GameAddress{0xFFF}, 0x2000);
        const GameAddress operands[5] = {kLocalId, kChat, kPlayerTable - 48, kServerInfo,
                                         kHostEndpoint - 7814};
        const auto signatures = gameSignatures();
        for (size_t i = 0; i < 5; ++i) {
            placeAt[i] = kImageStart + places[i];
            // Open bytes keep the random "code" under them.
            std::vector<uint8_t> bytes(signatures[i].pattern.size());
            for (size_t j = 0; j < bytes.size(); ++j) {
                if (signatures[i].mask[j] == 'x') {
                    memory.write(placeAt[i] + static_cast<GameAddress>(j),
                                 &signatures[i].pattern[j], 1);
                }
            }
            memory.writeLe<uint32_t>(placeAt[i] + signatures[i].operandOffset, operands[i]);
        }
        memory.attach(RecordedMemory::kProcessId);
    }

    // Changes the signature's first byte, which every mask fixes.
    void breakSignature(size_t index) {
        const uint8_t wrong = static_cast<uint8_t>(gameSignatures()[index].pattern[0] ^ 0xFF);
        memory.write(placeAt[index], &wrong, 1);
    }

    void localId(uint64_t id) { memory.writeLe<uint64_t>(kLocalId, id); }
    void join(size_t slot, uint64_t id, Ipv4 address, uint16_t port, const std::string& name) {
        PlayerSlot row;
        row.setName(name);
        row.setAddress(address);
        row.setPort(port);
        row.setCommunityId(id);
        memory.write(rowAt(slot), row.raw.data(), PlayerSlot::kSize);
    }
    void leave(size_t slot) {
        PlayerSlot row;
        memory.write(rowAt(slot), row.raw.data(), PlayerSlot::kSize);
    }
    void server(uint32_t maxClients, const std::string& name) {
        std::vector<uint8_t> text(ServerInfo::kMaxClientsOffset - ServerInfo::kTextOffset);
        std::memcpy(text.data(), name.data(), std::min(name.size(), text.size() - 1));
        memory.write(kServerInfo + ServerInfo::kTextOffset, text.data(), text.size());
        memory.writeLe<uint32_t>(kServerInfo + ServerInfo::kMaxClientsOffset, maxClients);
    }
    void host(Ipv4 address, uint16_t port) {
        memory.write(kHostEndpoint, address.bytes.data(), 4);
        memory.writeLe<uint16_t>(kHostEndpoint + 4, port);
    }
    void chatCounts(int32_t start, int32_t total) {
        memory.writeLe<int32_t>(kChat + ChatBlock::kStartOffset, start);
        memory.writeLe<int32_t>(kChat + ChatBlock::kTotalOffset, total);
    }
    void killTotal(int32_t total) {
        memory.writeLe<int32_t>(kKillFeedAddress + KillFeed::kTotalOffset, total);
    }

    static GameAddress rowAt(size_t slot) {
        return kPlayerTable + static_cast<GameAddress>(slot * PlayerSlot::kSize);
    }

    RecordedMemory memory;
    GameAddress placeAt[5] = {};
};

}  // namespace mv
