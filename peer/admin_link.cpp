// Design notes.
// - Each loop is a turn function that says how long to wait before the next
//   turn; the thread bodies only wait. So the loops sleep until a deadline
//   (2 s between pings, a pause after a full sweep of the ports, 10 s
//   between polls) instead of spinning, and tests drive them turn by turn.
// - The poller's wait can be cut short: a votekick request wakes it, so the
//   new count shows soon after the vote.
// - Every exchange has one deadline, so a host that accepts and never
//   writes (or trickles) holds a loop for a bounded time only.
#include "peer/admin_link.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/le.h"

namespace mv {

namespace {
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
}  // namespace

int32_t TcpHostConnector::connect(uint32_t address, uint16_t port, Socket& out) {
    if (const int32_t result = Socket::openTcp(out); result != 0) {
        return result;
    }
    const int32_t result = out.connect(SocketAddress{address, port}, timeout_);
    if (result != 0) {
        out.close();
    }
    return result;
}

AdminLink::AdminLink(GameState& state, HostConnector& connector, const Clock& clock,
                     milliseconds exchangeTimeout)
    : state_(state), connector_(connector), clock_(clock), exchangeTimeout_(exchangeTimeout) {
    registrationWatch_.restart(clock_);
    pollWatch_.restart(clock_);
}

SteadyClock::time_point AdminLink::exchangeDeadline() const {
    return SteadyClock::now() + exchangeTimeout_;
}

Socket AdminLink::connectToHost(uint32_t address, uint16_t port) {
    if (state_.localIsHost()) {
        address = kLoopbackAddress;
    }
    Socket socket;
    if (connector_.connect(address, port, socket) != 0) {
        socket.close();
    }
    return socket;
}

bool AdminLink::wait(std::stop_token& stop, milliseconds delay, bool wakeable) {
    std::unique_lock lock(wakeLock_);
    wake_.wait_for(lock, stop, delay, [this, wakeable] { return wakeable && woken_; });
    woken_ = false;
    return !stop.stop_requested();
}

void AdminLink::wakePoller() {
    {
        std::lock_guard lock(wakeLock_);
        woken_ = true;
    }
    wake_.notify_all();
}

void AdminLink::runHostFinder(std::stop_token stop) {
    registrationWatch_.restart(clock_);
    while (wait(stop, finderTurn(), false)) {
    }
}

void AdminLink::runVotePoller(std::stop_token stop) {
    pollWatch_.restart(clock_);
    while (wait(stop, pollerTurn(), true)) {
    }
}

milliseconds AdminLink::finderTurn() {
    const Ipv4 host = state_.hostAddress.load();
    if (host.isZero()) {
        return kLinkIdleCheck;
    }
    if (host != lastHost_) {
        lastHost_ = host;
        state_.hostEnabled.store(false);
    }
    uint16_t port = state_.hostAdminPort.load();
    if (port < kHostPortFirst || port > kHostPortLast) {
        port = kHostPortFirst;
        state_.hostAdminPort.store(port);
    }

    Socket socket = connectToHost(addressToNumber(host), port);
    if (!socket.isOpen()) {
        // Step to the next port; a tool that answered before is looked for
        // from the first port again.
        const bool enabled = state_.hostEnabled.load();
        const bool wrapped = port + 1 > kHostPortLast;
        state_.hostAdminPort.store(enabled || wrapped ? kHostPortFirst
                                                      : static_cast<uint16_t>(port + 1));
        if (enabled) {
            return kPingPeriod;
        }
        return wrapped ? kSweepPause : milliseconds(0);
    }

    const auto ping = encodeQuery(QueryKind::Ping);
    PeerHeader reply;
    const auto deadline = exchangeDeadline();
    const bool answered =
        sendPeerMessage(socket, makePeerHeader(PeerMessageType::Query, kQueryBytes), ping.data(),
                        exchangeTimeout_) == 0 &&
        readPeerHeader(socket, reply, deadline) == 0 && isValidPeerHeader(reply) &&
        reply.is(PeerMessageType::QueryReply);
    socket.close();
    if (answered) {
        state_.hostEnabled.store(true);
    } else if (!state_.hostEnabled.load()) {
        // Something listens here but is not the tool (or not yet): try the
        // same port again after a pause.
        return kRetryPause;
    }
    if (!state_.registered.load() || state_.registrationKey.load() == 0 ||
        registrationWatch_.elapsedSeconds(clock_) > kRegisterAfterSeconds) {
        registrationWatch_.restart(clock_);
        registerWithHost();
    }
    return kPingPeriod;
}

void AdminLink::registerWithHost() {
    const Ipv4 host = state_.hostAddress.load();
    if (host.isZero()) {
        return;
    }
    Socket socket = connectToHost(addressToNumber(host), state_.hostAdminPort.load());
    if (!socket.isOpen()) {
        return;
    }
    std::array<uint8_t, kRegisterRequestBytes> claim{};
    storeLe<uint64_t>(claim.data(), state_.localId.load());
    const auto deadline = exchangeDeadline();
    PeerHeader reply;
    if (sendPeerMessage(
            socket,
            makePeerHeader(PeerMessageType::Register, static_cast<int16_t>(kRegisterRequestBytes)),
            claim.data(), exchangeTimeout_) != 0 ||
        readPeerHeader(socket, reply, deadline) != 0 || !isValidPeerHeader(reply)) {
        return;
    }
    if (reply.is(PeerMessageType::Text)) {
        return;  // a refusal: the key we have (if any) stays
    }
    if (reply.is(PeerMessageType::Register)) {
        std::array<uint8_t, kRegisterReplyBytes> key{};
        if (readFully(socket, key.data(), key.size(), deadline) == 0) {
            state_.registrationKey.store(loadLe<uint32_t>(key.data()));
            state_.registered.store(true);
        }
        return;
    }
    state_.registrationKey.store(0);
    state_.registered.store(false);
}

milliseconds AdminLink::pollerTurn() {
    if (!state_.gameFound.load() || !state_.hostEnabled.load() || state_.localIsHost()) {
        return kLinkIdleCheck;
    }
    const double elapsed = pollWatch_.elapsedSeconds(clock_);
    if (!state_.votekickRequested.load() && elapsed < kPollPeriodSeconds) {
        return std::max(
            milliseconds(1),
            milliseconds(static_cast<int64_t>((kPollPeriodSeconds - elapsed) * 1000.0)));
    }
    const Ipv4 host = state_.hostAddress.load();
    if (host.isZero()) {
        return kLinkIdleCheck;
    }
    Socket socket = connectToHost(addressToNumber(host), state_.hostAdminPort.load());
    if (!socket.isOpen()) {
        return kRetryPause;
    }
    const auto deadline = exchangeDeadline();
    const auto poll = encodeQuery(QueryKind::Poll);
    PeerHeader reply;
    if (sendPeerMessage(socket, makePeerHeader(PeerMessageType::Query, kQueryBytes), poll.data(),
                        exchangeTimeout_) != 0 ||
        readPeerHeader(socket, reply, deadline) != 0 || !isValidPeerHeader(reply) ||
        !reply.is(PeerMessageType::QueryReply)) {
        return kRetryPause;
    }
    pollWatch_.restart(clock_);
    state_.votekickRequested.store(false);
    state_.votesNeeded.store(0);
    const auto period = milliseconds(static_cast<int64_t>(kPollPeriodSeconds * 1000.0));

    std::array<uint8_t, kQueryBytes> head{};
    if (readFully(socket, head.data(), head.size(), deadline) != 0) {
        return period;
    }
    const uint16_t kind = loadLe<uint16_t>(head.data());
    const uint16_t count = loadLe<uint16_t>(head.data() + 2);
    if (kind != static_cast<uint16_t>(QueryKind::Poll) && count == 0) {
        return period;
    }
    std::array<uint8_t, 4> needed{};
    if (readFully(socket, needed.data(), needed.size(), deadline) != 0) {
        return period;
    }
    state_.votesNeeded.store(loadLe<uint32_t>(needed.data()));
    for (uint16_t i = 0; i < count; ++i) {
        VoteRecord::Bytes bytes{};
        if (readFully(socket, bytes.data(), bytes.size(), deadline) != 0) {
            break;
        }
        const VoteRecord record = VoteRecord::decode(bytes);
        if (record.communityId == 0) {
            break;
        }
        MutexLock lock(state_.voteLock);
        for (VoteSlot& slot : state_.voteSlots) {
            if (slot.communityId == record.communityId) {
                slot.votesReceived = record.votes;
            }
        }
    }
    return period;
}

int32_t AdminLink::requestVotekick(CommunityId target, char* text) {
    const Ipv4 host = state_.hostAddress.load();
    if (host.isZero()) {
        return kVotekickUnreachable;
    }
    Socket socket = connectToHost(addressToNumber(host), state_.hostAdminPort.load());
    if (!socket.isOpen()) {
        return kVotekickUnreachable;
    }
    const VotekickRequest::Bytes request =
        VotekickRequest{state_.registrationKey.load(), state_.localId.load(), target}.encode();
    const auto deadline = exchangeDeadline();
    PeerHeader reply;
    if (sendPeerMessage(
            socket,
            makePeerHeader(PeerMessageType::Votekick, static_cast<int16_t>(kVotekickRequestBytes)),
            request.data(), exchangeTimeout_) == 0 &&
        readPeerHeader(socket, reply, deadline) == 0 && isValidPeerHeader(reply) &&
        reply.is(PeerMessageType::Text)) {
        std::array<char, kVotekickTextBytes> buffer{};
        const size_t length = std::clamp<size_t>(
            static_cast<size_t>(std::max<int16_t>(reply.length, 0)), 0, buffer.size());
        if (readFully(socket, buffer.data(), length, deadline) == 0 && text != nullptr) {
            const size_t kept = std::min(length, buffer.size() - 1);
            std::memcpy(text, buffer.data(), kept);
            text[kept] = '\0';
        }
    }
    socket.close();
    // The vote is in (or refused): the next poll shows the count it made.
    state_.votekickRequested.store(true);
    wakePoller();
    return 0;
}

}  // namespace mv
