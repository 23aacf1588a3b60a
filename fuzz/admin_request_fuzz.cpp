// libFuzzer target: what a peer sends to the host's admin port, and what the
// host answers. The input is up to four requests, each on its own loopback
// connection to a fresh host (the local player hosts a match of four rows,
// three of them registered, so a kick takes two votes):
//   [flags][length][length bytes of request] ... the last takes the rest
// flags: bit 7 picks the peer's address (127.0.0.1 or the third row's),
// bits 0-4 the seconds the clock moves on before the request.
// Every answer must be nothing, or exactly one well-formed message of the
// kind the request asked for; keys go only to a row claimed from its own
// address; a block is only ever asked for a row in the table that got
// enough votes; the vote table stays consistent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/le.h"
#include "fuzz/loopback_pair.h"
#include "game/game_state.h"
#include "peer/admin_server.h"
#include "peer/peer_message.h"
#include "platform/console.h"

namespace {

using mv::fuzz::fail;

constexpr mv::CommunityId kHostId = 500;
constexpr uint32_t kPeerRowAddress = 0x0A000003;  // 10.0.0.3, the third row
constexpr uint32_t kKeys[] = {0x11223344, 0x55667788, 0x99AABBCC};
constexpr size_t kMaxRequests = 4;
// The longest answer the protocol has: a poll reply for a full table.
constexpr size_t kLongestAnswer = mv::kPeerHeaderBytes + mv::kQueryBytes + 4 +
                                  mv::GameState::kMaxClientLimit * mv::kVoteRecordBytes;

class QuietConsole final : public mv::Console {
public:
    void write(std::string_view) override {}
    void setTitle(std::string_view) override {}
    bool readLine(std::string&, size_t, bool&) override { return false; }
    void waitForKey() override {}
};

struct Block {
    uint32_t address;
    mv::CommunityId id;
};

// Rows: the host (10.0.0.1), a player at 127.0.0.1, one at 10.0.0.3, one at
// 10.0.0.4; all but the third hold keys.
void setUpMatch(mv::GameState& state) {
    std::vector<mv::PlayerSlot> rows(state.maxClients.load());
    const uint32_t addresses[] = {0x0A000001, mv::kLoopbackAddress, kPeerRowAddress, 0x0A000004};
    for (size_t i = 0; i < 4; ++i) {
        rows[i].setCommunityId(kHostId + i);
        rows[i].setAddress(mv::addressFromNumber(addresses[i]));
        rows[i].setPort(static_cast<uint16_t>(27000 + i));
        rows[i].setName("player");
    }
    state.renewTables(rows);
    state.localId.store(kHostId);
    state.hostId.store(kHostId);
    mv::MutexLock lock(state.voteLock);
    state.voteSlots[0].key = kKeys[0];
    state.voteSlots[1].key = kKeys[1];
    state.voteSlots[3].key = kKeys[2];
}

struct Request {
    uint8_t flags = 0;
    std::string_view bytes;
};

std::vector<Request> splitRequests(const uint8_t* data, size_t size) {
    std::vector<Request> requests;
    const auto* text = reinterpret_cast<const char*>(data);
    size_t at = 0;
    while (at < size && requests.size() < kMaxRequests) {
        Request r;
        r.flags = data[at++];
        size_t length = size - at;
        if (requests.size() + 1 < kMaxRequests && at < size) {
            length = std::min<size_t>(data[at], size - at - 1);
            ++at;
        }
        r.bytes = std::string_view(text + at, length);
        at += length;
        requests.push_back(r);
    }
    return requests;
}

// A text the server answers a votekick with.
bool isVotekickText(std::string_view text) {
    for (const char* known : {mv::kCannotVoteSelf, mv::kInvalidId, mv::kInvalidKey,
                              mv::kAlreadyVoted, mv::kVotekickSuccessful}) {
        if (text == known) {
            return true;
        }
    }
    // "Please wait and try again in N seconds", N within the cool-down.
    const std::string_view wait = mv::kPleaseWait;
    if (text.substr(0, wait.size()) != wait) {
        return false;
    }
    for (int n = 1; n <= mv::kVoteCooldownSeconds; ++n) {
        if (text == std::string(wait) + " in " + std::to_string(n) + " seconds") {
            return true;
        }
    }
    return false;
}

// The answer against the request it answers.
void checkAnswer(const std::string& answer, std::string_view request, uint32_t peer,
                 mv::GameState& state) {
    if (answer.empty()) {
        return;
    }
    if (answer.size() > kLongestAnswer) {
        fail("answer longer than any message");
    }
    if (answer.size() < mv::kPeerHeaderBytes || request.size() < mv::kPeerHeaderBytes) {
        fail("a part of a header, or an answer to less than a header");
    }
    mv::PeerHeader::Bytes bytes{};
    std::memcpy(bytes.data(), answer.data(), bytes.size());
    const mv::PeerHeader header = mv::PeerHeader::decode(bytes);
    if (!mv::isValidPeerHeader(header) || header.length < 0) {
        fail("answer header not valid");
    }
    std::memcpy(bytes.data(), request.data(), bytes.size());
    const mv::PeerHeader asked = mv::PeerHeader::decode(bytes);
    if (!mv::isValidPeerHeader(asked)) {
        fail("an invalid request was answered");
    }
    const auto* payload = reinterpret_cast<const uint8_t*>(answer.data()) + mv::kPeerHeaderBytes;
    const size_t payloadBytes = answer.size() - mv::kPeerHeaderBytes;
    const auto* query = reinterpret_cast<const uint8_t*>(request.data()) + mv::kPeerHeaderBytes;
    if (asked.is(mv::PeerMessageType::Query)) {
        if (!header.is(mv::PeerMessageType::QueryReply) || request.size() < 12) {
            fail("a query answered with something else than a query reply");
        }
        const uint16_t kind = mv::loadLe<uint16_t>(query);
        if (kind == static_cast<uint16_t>(mv::QueryKind::Ping)) {
            if (header.length != 0 || payloadBytes != 0) {
                fail("ping reply with a payload");
            }
            return;
        }
        if (kind != static_cast<uint16_t>(mv::QueryKind::Poll)) {
            fail("an unknown query was answered");
        }
        if (header.length != static_cast<int16_t>(mv::kQueryBytes) || payloadBytes < 8) {
            fail("poll reply too short");
        }
        const uint16_t count = mv::loadLe<uint16_t>(payload + 2);
        mv::MutexLock lock(state.voteLock);
        if (mv::loadLe<uint16_t>(payload) != kind || count != state.voteSlots.size() ||
            payloadBytes != 8 + count * mv::kVoteRecordBytes) {
            fail("poll reply does not match the vote table");
        }
        if (mv::loadLe<uint32_t>(payload + 4) != state.votesNeeded.load()) {
            fail("poll reply carries a wrong votes-needed");
        }
        return;
    }
    if (header.is(mv::PeerMessageType::Text)) {
        const std::string_view text = std::string_view(answer).substr(mv::kPeerHeaderBytes);
        if (static_cast<size_t>(header.length) != payloadBytes) {
            fail("text answer cut or padded");
        }
        if (asked.is(mv::PeerMessageType::Register)   ? text != mv::kInvalidRegistration
            : asked.is(mv::PeerMessageType::Votekick) ? !isVotekickText(text)
                                                      : true) {
            fail("text answer that does not fit the request");
        }
        return;
    }
    if (header.is(mv::PeerMessageType::Register)) {
        if (!asked.is(mv::PeerMessageType::Register) ||
            header.length != static_cast<int16_t>(mv::kRegisterReplyBytes) || payloadBytes != 4 ||
            request.size() < mv::kPeerHeaderBytes + mv::kRegisterRequestBytes) {
            fail("register reply malformed or unasked");
        }
        const mv::CommunityId claimed = mv::loadLe<uint64_t>(query);
        const uint32_t key = mv::loadLe<uint32_t>(payload);
        mv::MutexLock lock(state.voteLock);
        const auto slot =
            std::find_if(state.voteSlots.begin(), state.voteSlots.end(),
                         [claimed](const mv::VoteSlot& s) { return s.communityId == claimed; });
        if (claimed == 0 || slot == state.voteSlots.end() || key == 0 || slot->key != key) {
            fail("a key for a row that is not there, or not that row's key");
        }
        const uint32_t home =
            claimed == kHostId ? mv::kLoopbackAddress : mv::addressToNumber(slot->address);
        if (peer != home) {
            fail("a key handed to a peer at another address");
        }
        return;
    }
    fail("answer of a type that is never sent");
}

void checkTable(mv::GameState& state, const std::vector<Block>& blocks) {
    mv::MutexLock lock(state.voteLock);
    std::vector<uint32_t> keys;
    for (const mv::VoteSlot& slot : state.voteSlots) {
        if (slot.key != 0) {
            keys.push_back(slot.key);
        }
        if (slot.communityId != 0 &&
            slot.votesReceived != state.countVotesAgainst(slot.communityId)) {
            fail("votes received out of step with the votes cast");
        }
    }
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
        fail("two rows share a key");
    }
    for (const Block& block : blocks) {
        const auto slot =
            std::find_if(state.voteSlots.begin(), state.voteSlots.end(),
                         [&block](const mv::VoteSlot& s) { return s.communityId == block.id; });
        if (block.id == 0 || slot == state.voteSlots.end() ||
            mv::addressToNumber(slot->address) != block.address ||
            slot->votesReceived < std::max<uint32_t>(1, state.votesNeeded.load())) {
            fail("a block for a row that is not there or lacks the votes");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QuietConsole quiet;
    mv::setConsole(&quiet);

    mv::GameState state;
    setUpMatch(state);
    mv::FakeClock clock(1'000'000);
    std::vector<Block> blocks;
    uint32_t nextKey = 0x1000;
    mv::AdminServer server(
        state, clock,
        [&blocks](uint32_t address, mv::CommunityId id) {
            blocks.push_back({address, id});
        },
        // Repeats itself now and then, which the server must draw past.
        [&nextKey] { return (nextKey++ / 2) * 2; });
    server.recomputeVotesNeeded();

    for (const Request& request : splitRequests(data, size)) {
        clock.advanceMs(int64_t{request.flags & 0x1F} * 1000);
        const uint32_t peer = (request.flags & 0x80) != 0 ? kPeerRowAddress : mv::kLoopbackAddress;
        mv::fuzz::LoopbackPair pair = mv::fuzz::loopbackPair();
        mv::fuzz::sendAllOrFail(pair.client, request.bytes.data(), request.bytes.size());
        pair.client.shutdownSend();
        server.serveAdminConnection(pair.server, peer);
        const std::string answer = mv::fuzz::readToEnd(pair.client);
        checkAnswer(answer, request.bytes, peer, state);
        checkTable(state, blocks);
    }
    return 0;
}
