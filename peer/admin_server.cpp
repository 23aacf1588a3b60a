// Design notes.
// - One thread per connection, as few as kMaxAdminConnections reading at
//   once. An idle or half-sent peer holds its place at most until its
//   deadline; a new connection that finds every place taken by unfinished
//   requests drops the oldest of them, so the newest peers (the real player
//   who just clicked) are always read. Connections whose request is complete
//   are never dropped; when those alone fill twice the limit, the new
//   connection is closed unanswered.
// - The vote table's checks and changes for one request happen under one
//   hold of voteLock, so two votes never interleave; the firewall is called
//   after the lock is released.
// - Only votes counted here, in the current hosting period, are enforced
//   (GameState empties them when a period starts); a vote against the host
//   himself is counted but never blocks him.
// - The accept loop has no timer: while the local player does not host it
//   sleeps on GameState's signal (connections wait in the queue); while he
//   hosts it waits in accept. When hosting ends during that wait, the next
//   connection is accepted and closed unanswered, and the loop sleeps again.
#include "peer/admin_server.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "common/format.h"
#include "common/le.h"
#include "common/stoppable_sleep.h"
#include "net/unfinished_connections.h"
#include "platform/console.h"
#include "platform/random.h"

namespace mv {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A pause after an accept that failed for a reason other than its time-out
// (no file handles left, say), so the loop does not spin on the failure.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};
// Longest wait of the accept loop for a dropped connection's thread to end.
constexpr std::chrono::milliseconds kMakeRoomWait{1000};
// Draws of a key before giving up on a generator that repeats itself.
constexpr int kKeyDraws = 64;

std::vector<VoteSlot>::iterator findSlot(std::vector<VoteSlot>& slots, CommunityId id) {
    return std::find_if(slots.begin(), slots.end(),
                        [id](const VoteSlot& s) { return s.communityId == id; });
}

template <typename C>
const std::atomic<bool>* cancelFlag(C* connection) {
    return connection != nullptr ? &connection->dropped : nullptr;
}

}  // namespace

uint32_t newRegistrationKey() {
    for (;;) {
        uint32_t key = 0;
        if (fillSystemRandom(&key, sizeof key) != 0) {
            return 0;  // the caller draws again
        }
        if (key != 0) {
            return key;
        }
    }
}

AdminServer::AdminServer(GameState& state, const Clock& clock, BlockAction block, KeySource keys,
                         AdminServerOptions options)
    : state_(state),
      clock_(clock),
      block_(std::move(block)),
      keys_(std::move(keys)),
      options_(options) {}

AdminServer::~AdminServer() {
    std::unique_lock lock(connectionsLock_);
    for (Connection* c : connections_) {
        c->socket.shutdown();
    }
    connectionsDone_.wait(lock, [this] { return connections_.empty(); });
}

uint32_t AdminServer::activeConnections() const {
    std::lock_guard lock(connectionsLock_);
    return static_cast<uint32_t>(connections_.size());
}

int AdminServer::adminAcceptLoop(Listener& listener, const std::stop_token& stop) {
    if (!listener.socket.isOpen()) {
        return 1;
    }
    // A stop shuts the listener down, which wakes a waiting accept where the
    // system allows it (Linux); elsewhere acceptSlice bounds the wait.
    const std::stop_callback wake(stop, [&listener] { listener.socket.shutdown(); });
    while (!stop.stop_requested()) {
        const uint64_t seen = state_.signal.sequence();
        if (!state_.localIsHost()) {
            // Connections wait in the listener's queue; no timer: the monitor
            // signals when the local player becomes the host.
            state_.signal.waitChange(stop, seen, StateSignal::TimePoint::max());
            continue;
        }
        Socket connection;
        SocketAddress peer;
        const int32_t result = listener.socket.accept(connection, &peer, options_.acceptSlice);
        if (result == kSocketTimedOut) {
            continue;
        }
        if (result != 0) {
            sleepFor(stop, kAcceptErrorPause);
            continue;
        }
        if (!state_.localIsHost()) {
            continue;  // hosting ended while we waited: no answer
        }
        recomputeVotesNeeded();
        startConnection(std::move(connection), peer.address);
    }
    return 0;
}

void AdminServer::startConnection(Socket socket, uint32_t peer) {
    auto* connection = new Connection;
    connection->socket = std::move(socket);
    connection->peer = peer;
    {
        std::unique_lock lock(connectionsLock_);
        size_t reading = 0;
        for (const Connection* c : connections_) {
            reading += c->reading ? 1 : 0;
        }
        if (reading >= options_.maxConnections) {
            dropOldestUnfinished(connections_);
        }
        // A dropped peer's thread leaves at once; wait for it (briefly) rather
        // than turn the new connection away.
        const size_t cap = 2 * static_cast<size_t>(options_.maxConnections);
        if (!connectionsDone_.wait_for(lock, kMakeRoomWait,
                                       [&] { return connections_.size() < cap; })) {
            delete connection;
            return;
        }
        connections_.push_back(connection);
    }
    try {
        std::thread([this, connection] { runConnection(connection); }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(connectionsLock_);
        connections_.remove(connection);
        delete connection;
        connectionsDone_.notify_all();
    }
}

void AdminServer::runConnection(Connection* connection) {
    serve(connection->socket, connection->peer, connection);
    std::lock_guard lock(connectionsLock_);
    connections_.remove(connection);
    delete connection;  // closes the socket
    connectionsDone_.notify_all();
}

void AdminServer::requestRead(Connection* connection) {
    if (connection != nullptr) {
        std::lock_guard lock(connectionsLock_);
        connection->reading = false;
    }
}

void AdminServer::serveAdminConnection(Socket& socket, uint32_t peerAddress) {
    serve(socket, peerAddress, nullptr);
}

void AdminServer::serve(Socket& socket, uint32_t peer, Connection* connection) {
    const auto deadline = SteadyClock::now() + options_.readTimeout;
    PeerHeader header;
    if (readPeerHeader(socket, header, deadline, cancelFlag(connection)) == 0) {
        handle(socket, peer, header, deadline, connection);
    }
    socket.shutdownSend();
}

void AdminServer::handleAdminRequest(Socket& socket, uint32_t peerAddress, const PeerHeader& header,
                                     std::chrono::steady_clock::time_point deadline) {
    handle(socket, peerAddress, header, deadline, nullptr);
}

void AdminServer::handle(Socket& socket, uint32_t peer, const PeerHeader& header,
                         std::chrono::steady_clock::time_point deadline, Connection* connection) {
    if (!isValidPeerHeader(header)) {
        return;
    }
    if (header.is(PeerMessageType::Query)) {
        std::array<uint8_t, kQueryBytes> query{};
        if (readFully(socket, query.data(), query.size(), deadline, cancelFlag(connection)) != 0) {
            return;
        }
        requestRead(connection);
        const auto kind = static_cast<QueryKind>(loadLe<uint16_t>(query.data()));
        if (kind == QueryKind::Ping) {
            sendPeerMessage(socket, makePeerHeader(PeerMessageType::QueryReply, 0), nullptr,
                            options_.sendTimeout);
        } else if (kind == QueryKind::Poll) {
            sendPollReply(socket);
        }
        return;
    }
    if (header.is(PeerMessageType::Register) &&
        header.length == static_cast<int16_t>(kRegisterRequestBytes)) {
        std::array<uint8_t, kRegisterRequestBytes> claim{};
        if (readFully(socket, claim.data(), claim.size(), deadline, cancelFlag(connection)) != 0) {
            return;
        }
        requestRead(connection);
        if (const std::optional<uint32_t> key =
                registerPlayer(loadLe<uint64_t>(claim.data()), peer)) {
            std::array<uint8_t, kRegisterReplyBytes> reply{};
            storeLe<uint32_t>(reply.data(), *key);
            sendPeerMessage(socket,
                            makePeerHeader(PeerMessageType::Register,
                                           static_cast<int16_t>(kRegisterReplyBytes)),
                            reply.data(), options_.sendTimeout);
        } else {
            sendPeerText(socket, kInvalidRegistration, options_.sendTimeout);
        }
        return;
    }
    if (header.is(PeerMessageType::Votekick) &&
        header.length == static_cast<int16_t>(kVotekickRequestBytes)) {
        VotekickRequest::Bytes bytes{};
        if (readFully(socket, bytes.data(), bytes.size(), deadline, cancelFlag(connection)) != 0) {
            return;
        }
        requestRead(connection);
        sendPeerText(socket, votekick(VotekickRequest::decode(bytes), peer), options_.sendTimeout);
    }
}

void AdminServer::recomputeVotesNeeded() {
    uint32_t registeredSlots = 0;
    {
        MutexLock lock(state_.voteLock);
        for (const VoteSlot& slot : state_.voteSlots) {
            registeredSlots += slot.key != 0 ? 1 : 0;
        }
    }
    state_.votesNeeded.store(std::max<uint32_t>(1, (registeredSlots + 1) / 2));
}

void AdminServer::sendPollReply(Socket& socket) {
    std::vector<uint8_t> rest;
    uint16_t count = 0;
    {
        MutexLock lock(state_.voteLock);
        count = static_cast<uint16_t>(std::min<size_t>(state_.voteSlots.size(), UINT16_MAX));
        rest.resize(4 + count * kVoteRecordBytes);
        for (size_t i = 0; i < count; ++i) {
            const VoteSlot& slot = state_.voteSlots[i];
            const VoteRecord::Bytes record =
                VoteRecord{slot.communityId, static_cast<uint8_t>(slot.votesReceived & 0xFF)}
                    .encode();
            std::copy(record.begin(), record.end(), rest.begin() + 4 + i * kVoteRecordBytes);
        }
    }
    storeLe<uint32_t>(rest.data(), state_.votesNeeded.load());
    const auto payload = encodeQuery(QueryKind::Poll, count);
    if (sendPeerMessage(socket, makePeerHeader(PeerMessageType::QueryReply, kQueryBytes),
                        payload.data(), options_.sendTimeout) != 0) {
        return;
    }
    size_t sent = 0;
    socket.send(rest.data(), rest.size(), sent, options_.sendTimeout);
}

uint32_t AdminServer::makeKeyLocked() {
    for (int draw = 0; draw < kKeyDraws; ++draw) {
        const uint32_t key = keys_();
        const bool taken = std::any_of(state_.voteSlots.begin(), state_.voteSlots.end(),
                                       [key](const VoteSlot& s) { return s.key == key; });
        if (key != 0 && !taken) {
            return key;
        }
    }
    return 0;
}

std::optional<uint32_t> AdminServer::registerPlayer(CommunityId claimed, uint32_t peerAddress) {
    if (claimed == 0) {
        return std::nullopt;  // would hand a key to an empty slot
    }
    MutexLock lock(state_.voteLock);
    auto slot = std::find_if(state_.voteSlots.begin(), state_.voteSlots.end(),
                             [claimed](const VoteSlot& s) { return s.communityId == claimed; });
    if (slot == state_.voteSlots.end()) {
        return std::nullopt;
    }
    const uint32_t expected =
        claimed == state_.hostId.load() ? kLoopbackAddress : addressToNumber(slot->address);
    if (peerAddress != expected) {
        return std::nullopt;
    }
    if (slot->key == 0) {
        slot->key = makeKeyLocked();
        if (slot->key == 0) {
            return std::nullopt;  // no random source: no key rather than a guessable one
        }
    }
    return slot->key;
}

std::string AdminServer::votekick(const VotekickRequest& request, uint32_t peerAddress) {
    if (request.voter == request.target) {
        return kCannotVoteSelf;
    }
    uint32_t blockAddress = 0;
    bool kick = false;
    {
        MutexLock lock(state_.voteLock);
        auto& slots = state_.voteSlots;
        const auto voter = findSlot(slots, request.voter);
        const auto target = findSlot(slots, request.target);
        if (voter == slots.end() || target == slots.end() || request.voter == 0 ||
            request.target == 0) {
            return kInvalidId;
        }
        // The key alone must not let someone outside the match vote in a
        // player's name: the vote has to come from where he registers from.
        const uint32_t expected = request.voter == state_.hostId.load()
                                      ? kLoopbackAddress
                                      : addressToNumber(voter->address);
        if (voter->key == 0 || voter->key != request.key || peerAddress != expected) {
            return kInvalidKey;
        }
        if (voter->voteTimer.running()) {
            const double elapsed = voter->voteTimer.elapsedSeconds(clock_);
            if (elapsed < kVoteCooldownSeconds) {
                const int wait = static_cast<int>(std::ceil(kVoteCooldownSeconds - elapsed));
                return strformat("%s in %i seconds", kPleaseWait, wait);
            }
        }
        if (std::find(voter->votedAgainst.begin(), voter->votedAgainst.end(), request.target) !=
            voter->votedAgainst.end()) {
            return kAlreadyVoted;
        }
        voter->voteTimer.restart(clock_);
        voter->votedAgainst.push_back(request.target);
        target->votesReceived = state_.countVotesAgainst(request.target);
        // The vote counts (and shows), but the host's own tool never cuts
        // the host off his own match.
        if (target->votesReceived >= state_.votesNeeded.load() &&
            request.target != state_.hostId.load()) {
            kick = true;
            blockAddress = addressToNumber(target->address);
        }
    }
    if (kick) {
        if (block_) {
            block_(blockAddress, request.target);
        }
        report("Kicking %llu\n", static_cast<unsigned long long>(request.target));
    }
    return kVotekickSuccessful;
}

}  // namespace mv
