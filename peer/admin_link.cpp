// Design notes.
// - Each loop is a turn function that says how long to wait before the next
//   turn; the thread bodies only wait. So the loops sleep until a deadline
//   (2 s between pings, a pause after a full sweep of the ports, 10 s
//   between polls) instead of spinning, and tests drive them turn by turn.
//   A loop with nothing to do (no host address; no host to poll) has no
//   deadline at all: it sleeps until GameState's signal says the host, the
//   identities, gameFound or hostEnabled changed.
// - The finder never pins a port. Whatever makes a port fail (a refusal, a
//   dropped packet, a foreign program that accepts and does not answer as
//   the tool) moves it to the next port; a ping of the found host that
//   fails starts a sweep just after that port, so a host's tool that
//   restarted elsewhere is found within one round, and one that comes back
//   on the same port at the end of it. Only a whole round without an answer
//   clears hostEnabled.
// - The finder pings (every 2 s) and registers only until the host's tool
//   holds a key for us. After that it sleeps until something changes: on
//   the host's own copy nothing can change that the state's signal would not
//   report (a new hosting period empties the keys and the registration, and
//   signals); on a client the poller talks to the host every 10 s anyway,
//   registers again after each poll (so a host's tool that restarted hands
//   out a key within one period), and a poll that fails signals, which
//   sends the finder back to its ping and, when that fails, to a sweep. An
//   idle tool then wakes for the monitor's pass and the poll, nothing else.
// - A failed poll is retried after kRetryPause, and only then: the poller
//   wakes on every change, its own signal included.
// - Each loop has its own wake-up: the finder wakes only on a change of the
//   host's address, the poller also on a votekick request (a flag that only
//   its wait takes), so a vote's count is polled at once.
// - What a poll reply says is the remote host's count: it is stored apart
//   (hostVotes, hostVotesNeeded) for the page, and only while the host is
//   still the one that sent it.
// - Every exchange has one deadline, so a host that accepts and never
//   writes (or trickles) holds a loop for a bounded time only.
#include "peer/admin_link.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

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

void AdminLink::wakePoller() {
    state_.signal.requestPoll();
}

namespace {

StateSignal::TimePoint deadlineAfter(milliseconds delay) {
    return delay == kUntilChanged ? StateSignal::TimePoint::max() : SteadyClock::now() + delay;
}

uint16_t nextPort(uint16_t port) {
    return port >= kAdminPortLast ? kAdminPortFirst : static_cast<uint16_t>(port + 1);
}

}  // namespace

void AdminLink::runHostFinder(const std::stop_token& stop) {
    registrationWatch_.restart(clock_);
    while (!stop.stop_requested()) {
        uint64_t seen = state_.signal.sequence();
        const milliseconds delay = finderTurn();
        if (delay <= milliseconds(0)) {
            continue;  // the next port of a sweep, at once
        }
        // Until the next turn is due; a change wakes the finder early only
        // when the host's address is no longer the one it works on (its own
        // change of hostEnabled, say, does not).
        // A finder without a deadline wakes on any change.
        const auto deadline = deadlineAfter(delay);
        while (!stop.stop_requested() && SteadyClock::now() < deadline) {
            state_.signal.waitChange(stop, seen, deadline);
            seen = state_.signal.sequence();
            if (delay == kUntilChanged || !(state_.hostAddress.load() == lastHost_)) {
                break;
            }
        }
    }
}

void AdminLink::runVotePoller(const std::stop_token& stop) {
    pollWatch_.restart(clock_);
    while (!stop.stop_requested()) {
        const uint64_t seen = state_.signal.sequence();
        const milliseconds delay = pollerTurn();
        // Woken early by a change or a votekick request; the turn then
        // decides again (a change alone does not make it poll early).
        state_.signal.waitChangeOrPoll(stop, seen, deadlineAfter(delay));
    }
}

void AdminLink::setHostEnabled(bool enabled) {
    if (state_.hostEnabled.exchange(enabled) != enabled) {
        state_.signal.changed();  // the poller waits for it
    }
}

bool AdminLink::ping(const Ipv4& host, uint16_t port) {
    Socket socket = connectToHost(addressToNumber(host), port);
    if (!socket.isOpen()) {
        return false;
    }
    const auto query = encodeQuery(QueryKind::Ping);
    PeerHeader reply;
    const auto deadline = exchangeDeadline();
    return sendPeerMessage(socket, makePeerHeader(PeerMessageType::Query, kQueryBytes),
                           query.data(), exchangeTimeout_) == 0 &&
           readPeerHeader(socket, reply, deadline) == 0 && isValidPeerHeader(reply) &&
           reply.is(PeerMessageType::QueryReply);
}

milliseconds AdminLink::stepSweep(uint16_t port) {
    state_.hostAdminPort.store(nextPort(port));
    if (--sweepLeft_ > 0) {
        return milliseconds(0);
    }
    // A whole round without the host's tool: the page stops offering kick
    // links until it is found again.
    setHostEnabled(false);
    return kSweepPause;
}

milliseconds AdminLink::finderTurn() {
    const Ipv4 host = state_.hostAddress.load();
    if (!(host == lastHost_)) {
        lastHost_ = host;
        sweepLeft_ = 0;
        if (!host.isZero()) {
            setHostEnabled(false);
        }
    }
    if (host.isZero()) {
        return kUntilChanged;
    }
    uint16_t port = state_.hostAdminPort.load();
    if (port < kAdminPortFirst || port > kAdminPortLast) {
        port = kAdminPortFirst;
        state_.hostAdminPort.store(port);
    }
    const bool found = state_.hostEnabled.load() && sweepLeft_ == 0;
    if (!found && sweepLeft_ == 0) {
        sweepLeft_ = kPortsPerSweep;  // a new sweep from the port at hand
    }

    if (!ping(host, port)) {
        if (found) {
            // The host's tool stopped answering here (a lost packet, a
            // restart on another port): sweep, this port coming last.
            sweepLeft_ = kPortsPerSweep + 1;
        }
        // A refusal, a time-out or something that is not the tool: this
        // port is done with for the rest of the sweep.
        return stepSweep(port);
    }
    sweepLeft_ = 0;
    setHostEnabled(true);
    if (!state_.registered.load() || state_.registrationKey.load() == 0 ||
        registrationWatch_.elapsedSeconds(clock_) > kRegisterAfterSeconds) {
        registrationWatch_.restart(clock_);
        registerWithHost();
    }
    // Found and holding a key: the poller (or, on the host's own copy,
    // the state's signal) says when to look again.
    if (state_.registered.load() && state_.registrationKey.load() != 0) {
        return kUntilChanged;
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
        return kUntilChanged;
    }
    if (retryPending_) {
        const double waited = retryWatch_.elapsedSeconds(clock_) * 1000.0;
        const auto pause = static_cast<double>(kRetryPause.count());
        if (waited < pause) {
            return std::max(milliseconds(1), milliseconds(static_cast<int64_t>(pause - waited)));
        }
    }
    const double elapsed = pollWatch_.elapsedSeconds(clock_);
    if (!state_.votekickRequested.load() && elapsed < kPollPeriodSeconds) {
        return std::max(
            milliseconds(1),
            milliseconds(static_cast<int64_t>((kPollPeriodSeconds - elapsed) * 1000.0)));
    }
    const Ipv4 host = state_.hostAddress.load();
    if (host.isZero()) {
        return kUntilChanged;
    }
    // Counts are stored only while the host is the one they came from.
    const uint64_t epoch = state_.hostEpoch();
    Socket socket = connectToHost(addressToNumber(host), state_.hostAdminPort.load());
    if (!socket.isOpen()) {
        return pollFailed();
    }
    const auto deadline = exchangeDeadline();
    const auto poll = encodeQuery(QueryKind::Poll);
    PeerHeader reply;
    if (sendPeerMessage(socket, makePeerHeader(PeerMessageType::Query, kQueryBytes), poll.data(),
                        exchangeTimeout_) != 0 ||
        readPeerHeader(socket, reply, deadline) != 0 || !isValidPeerHeader(reply) ||
        !reply.is(PeerMessageType::QueryReply)) {
        return pollFailed();
    }
    retryPending_ = false;
    pollWatch_.restart(clock_);
    state_.votekickRequested.store(false);
    const auto period = milliseconds(static_cast<int64_t>(kPollPeriodSeconds * 1000.0));

    // A valid reply whose votes-needed word does not come shows 0 needed.
    uint32_t needed = 0;
    std::vector<std::pair<CommunityId, uint8_t>> records;
    std::array<uint8_t, kQueryBytes> head{};
    std::array<uint8_t, 4> neededBytes{};
    if (readFully(socket, head.data(), head.size(), deadline) == 0) {
        const uint16_t kind = loadLe<uint16_t>(head.data());
        const uint16_t count = loadLe<uint16_t>(head.data() + 2);
        if ((kind == static_cast<uint16_t>(QueryKind::Poll) || count != 0) &&
            readFully(socket, neededBytes.data(), neededBytes.size(), deadline) == 0) {
            needed = loadLe<uint32_t>(neededBytes.data());
            // No table has more rows than kMaxClientLimit.
            const size_t wanted = std::min<size_t>(count, GameState::kMaxClientLimit);
            for (size_t i = 0; i < wanted; ++i) {
                VoteRecord::Bytes bytes{};
                if (readFully(socket, bytes.data(), bytes.size(), deadline) != 0) {
                    break;
                }
                const VoteRecord record = VoteRecord::decode(bytes);
                if (record.communityId == 0) {
                    break;
                }
                records.emplace_back(record.communityId, record.votes);
            }
        }
    }
    state_.storeHostCounts(epoch, needed, records);
    socket.close();
    // The host keeps a player's key while his row does; one that restarted
    // its tool hands out a new one here.
    registerWithHost();
    return period;
}

milliseconds AdminLink::pollFailed() {
    retryPending_ = true;
    retryWatch_.restart(clock_);
    // The finder rests while the host answers polls: this one did not.
    state_.signal.changed();
    return kRetryPause;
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
