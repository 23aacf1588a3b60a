// libFuzzer target: what a host (or anything listening on its admin port)
// answers the client link. The first byte picks the exchange:
//   low two bits: 0 registration, 1 votekick request, 2 one poller turn,
//                 3 one finder turn (a ping, then perhaps a registration)
//   bit 6: the host's tool has not answered before (hostEnabled false)
//   bit 7: the rest is one reply per connection, each [length][bytes], the
//          last taking what is left; otherwise every connection gets the
//          whole rest.
// Each connection is a loopback pair whose far end already holds the reply
// and has closed its sending side; the link's own request just sits there.
// Checks: the link connects only to the host it knows, on an admin port; a
// votekick answer lands in the caller's 512 bytes zero-terminated and is
// what the host sent; vote counts change only for rows named in a whole
// record of the reply; the key changes only to one from a whole Register
// reply (or to 0 on an answer of a wrong type); the loops' delays stay in
// their range.
#include <algorithm>
#include <array>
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
#include "peer/admin_link.h"
#include "peer/peer_message.h"

namespace {

using mv::fuzz::fail;
using std::chrono::milliseconds;

constexpr mv::CommunityId kHostId = 500;
constexpr mv::CommunityId kLocalId = 501;
constexpr uint32_t kHostAddress = 0xC0000201;  // 192.0.2.1
constexpr uint32_t kOldKey = 0xAABBCCDD;
constexpr uint8_t kCanary = 0x55;
constexpr size_t kMaxReplies = 3;
// ECONNREFUSED, as a real connect to a closed port gives.
constexpr int32_t kRefused = 111;

// Hands out one scripted reply per connection, then refuses.
class ScriptedConnector final : public mv::HostConnector {
public:
    explicit ScriptedConnector(std::vector<std::string_view> replies, bool repeat)
        : replies_(std::move(replies)), repeat_(repeat) {}

    int32_t connect(uint32_t address, uint16_t port, mv::Socket& out) override {
        if (address != kHostAddress || port < mv::kAdminPortFirst || port > mv::kAdminPortLast) {
            fail("the link connected somewhere else than the host's admin ports");
        }
        if (next_ >= replies_.size()) {
            out.close();
            return kRefused;
        }
        const std::string_view reply = replies_[next_];
        if (!repeat_) {
            ++next_;
        }
        mv::fuzz::LoopbackPair pair = mv::fuzz::loopbackPair();
        mv::fuzz::sendAllOrFail(pair.server, reply.data(), reply.size());
        pair.server.shutdownSend();
        out = std::move(pair.client);
        farEnds_.push_back(std::move(pair.server));
        return 0;
    }

private:
    std::vector<std::string_view> replies_;
    bool repeat_;
    size_t next_ = 0;
    std::vector<mv::Socket> farEnds_;
};

void setUpMatch(mv::GameState& state, bool hostEnabled) {
    std::vector<mv::PlayerSlot> rows(state.maxClients.load());
    for (size_t i = 0; i < 4; ++i) {
        rows[i].setCommunityId(kHostId + i);
        rows[i].setAddress(mv::addressFromNumber(kHostAddress + static_cast<uint32_t>(i)));
        rows[i].setPort(static_cast<uint16_t>(27000 + i));
    }
    state.renewTables(rows);
    state.localId.store(kLocalId);
    state.hostId.store(kHostId);
    state.hostAddress.store(mv::addressFromNumber(kHostAddress));
    state.hostAdminPort.store(mv::kAdminPortFirst);
    state.gameFound.store(true);
    state.hostEnabled.store(hostEnabled);
    state.registered.store(true);
    state.registrationKey.store(kOldKey);
    state.votekickRequested.store(true);  // the poller's turn is due at once
    mv::MutexLock lock(state.voteLock);
    for (size_t i = 0; i < 4; ++i) {
        state.voteSlots[i].votesReceived = 7;
        state.voteSlots[i].hostVotes = 7;
    }
}

std::vector<std::string_view> splitReplies(std::string_view rest) {
    std::vector<std::string_view> replies;
    while (!rest.empty() && replies.size() < kMaxReplies) {
        size_t length = rest.size();
        if (replies.size() + 1 < kMaxReplies) {
            length = std::min<size_t>(static_cast<uint8_t>(rest[0]), rest.size() - 1);
            rest.remove_prefix(1);
        }
        replies.push_back(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    return replies;
}

// The header at the start of `reply`, when there is a whole one.
bool headerOf(std::string_view reply, mv::PeerHeader& header) {
    if (reply.size() < mv::kPeerHeaderBytes) {
        return false;
    }
    mv::PeerHeader::Bytes bytes{};
    std::memcpy(bytes.data(), reply.data(), bytes.size());
    header = mv::PeerHeader::decode(bytes);
    return mv::isValidPeerHeader(header);
}

// The key may stay, drop to 0, or become the one a whole Register reply
// carries.
void checkKey(const mv::GameState& state, const std::vector<std::string_view>& replies) {
    const uint32_t key = state.registrationKey.load();
    if (key == kOldKey || key == 0) {
        return;
    }
    for (const std::string_view reply : replies) {
        mv::PeerHeader header;
        if (headerOf(reply, header) && header.is(mv::PeerMessageType::Register) &&
            reply.size() >= mv::kPeerHeaderBytes + mv::kRegisterReplyBytes &&
            mv::loadLe<uint32_t>(reinterpret_cast<const uint8_t*>(reply.data()) +
                                 mv::kPeerHeaderBytes) == key) {
            return;
        }
    }
    fail("a key that no whole Register reply carried");
}

void checkVotekickText(const std::array<char, 600>& text, std::string_view reply) {
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<uint8_t>(c) == kCanary; })) {
        return;  // no answer taken: the buffer is left alone
    }
    if (std::any_of(text.begin() + mv::kVotekickTextBytes, text.end(),
                    [](char c) { return static_cast<uint8_t>(c) != kCanary; })) {
        fail("votekick answer written past the caller's 512 bytes");
    }
    const auto* end = static_cast<const char*>(std::memchr(text.data(), 0, mv::kVotekickTextBytes));
    if (end == nullptr) {
        fail("votekick answer not zero-terminated");
    }
    mv::PeerHeader header;
    const auto shown = static_cast<size_t>(end - text.data());
    if (!headerOf(reply, header) || !header.is(mv::PeerMessageType::Text) ||
        reply.size() < mv::kPeerHeaderBytes + shown ||
        std::memcmp(text.data(), reply.data() + mv::kPeerHeaderBytes, shown) != 0) {
        fail("votekick answer that the host did not send as text");
    }
}

// Every row's shown count is unchanged or the votes of a record that names
// it; the counts this tool enforces are never touched by a reply.
void checkVotes(mv::GameState& state, std::string_view reply, size_t rows) {
    if (state.votesNeeded.load() != 0) {
        fail("a poll reply reached the enforced votes needed");
    }
    mv::MutexLock lock(state.voteLock);
    if (state.voteSlots.size() != rows) {
        fail("the vote table changed size");
    }
    for (size_t i = 0; i < state.voteSlots.size(); ++i) {
        const mv::VoteSlot& slot = state.voteSlots[i];
        if (slot.votesReceived != (i < 4 ? 7u : 0u)) {  // as setUpMatch left them
            fail("a poll reply reached the enforced vote counts");
        }
        if (slot.hostVotes == 7 || (slot.communityId == 0 && slot.hostVotes == 0)) {
            continue;
        }
        bool named = false;
        // Records follow the header, the kind/count word and votes-needed.
        for (size_t at = mv::kPeerHeaderBytes + 8; at + mv::kVoteRecordBytes <= reply.size();
             at += mv::kVoteRecordBytes) {
            const auto* record = reinterpret_cast<const uint8_t*>(reply.data()) + at;
            named = named || (mv::loadLe<uint64_t>(record) == slot.communityId &&
                              record[8] == slot.hostVotes);
        }
        if (slot.communityId == 0 || !named) {
            fail("a vote count that no record of the reply gave");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t choice = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool chunked = (choice & 0x80) != 0;
    const std::vector<std::string_view> replies =
        chunked ? splitReplies(rest) : std::vector<std::string_view>{rest};

    mv::GameState state;
    setUpMatch(state, (choice & 0x40) == 0);
    const size_t rows = state.maxClients.load();
    mv::FakeClock clock(1'000'000);
    ScriptedConnector connector(replies, !chunked);
    mv::AdminLink link(state, connector, clock, milliseconds(3000));
    const std::string_view first = replies.empty() ? std::string_view() : replies.front();

    switch (choice & 3) {
        case 0:
            link.registerWithHost();
            checkKey(state, replies);
            break;
        case 1: {
            std::array<char, 600> text{};
            text.fill(static_cast<char>(kCanary));
            const int32_t result = link.requestVotekick(kHostId + 2, text.data());
            if (result != (replies.empty() ? mv::kVotekickUnreachable : 0)) {
                fail("votekick result does not say whether a connection was made");
            }
            checkVotekickText(text, first);
            break;
        }
        case 2: {
            const milliseconds delay = link.pollerTurn();
            if (delay != mv::kUntilChanged && (delay < milliseconds(1) || delay.count() > 10'000)) {
                fail("poller delay out of range");
            }
            checkVotes(state, first, rows);
            checkKey(state, replies);  // a poll is followed by a registration
            break;
        }
        default: {
            const milliseconds delay = link.finderTurn();
            // kUntilChanged once found with a key: the poller watches then.
            if (delay != mv::kUntilChanged && (delay.count() < 0 || delay > mv::kPingPeriod)) {
                fail("finder delay out of range");
            }
            const uint16_t port = state.hostAdminPort.load();
            if (port < mv::kAdminPortFirst || port > mv::kAdminPortLast) {
                fail("finder left the admin port range");
            }
            checkKey(state, replies);
            break;
        }
    }
    return 0;
}
