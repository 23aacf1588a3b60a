// AdminLink: the side of the peer protocol that every copy of the tool runs,
// the host's own included. The host finder sweeps the host's admin ports
// until the host's tool answers a ping and registers the local player with
// it (pinging every 2 seconds until it holds a key, then resting until a
// change or a failed poll); the vote poller asks the host for the vote
// counts every 10 seconds (at once after a votekick request) on a copy that
// is not the host's, and registers again after each poll; requestVotekick
// sends the local player's vote.
// When the local player hosts, every connection goes to 127.0.0.1.
//
// What the poller receives is the host's count, for the page only: it goes
// to hostVotes / hostVotesNeeded and is never enforced here.
//
// Threads: runHostFinder() and runVotePoller() each run on a thread of their
// own; requestVotekick() runs on web server threads. They share only
// GameState's atomics, its vote table (under voteLock) and its signal, on
// which both loops sleep: each has its own wake-up (the finder a change of
// the host, the poller also a poll request), so neither can take the
// other's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "common/admin_ports.h"
#include "common/clock.h"
#include "common/stopwatch.h"
#include "game/game_state.h"
#include "peer/peer_message.h"
#include "platform/socket.h"

namespace mv {

// A connection to the host must be made within this time...
constexpr std::chrono::milliseconds kLinkConnectTimeout{3000};
// ...and each exchange on it must end within this one.
constexpr std::chrono::milliseconds kLinkExchangeTimeout{5000};
// Between pings of a host whose tool answered.
constexpr std::chrono::milliseconds kPingPeriod{2000};
// After a full sweep of the ports without an answer.
constexpr std::chrono::milliseconds kSweepPause{2000};
// Before the poller tries again a host it could not reach or understand.
constexpr std::chrono::milliseconds kRetryPause{1000};
// A turn's answer that means: nothing to do until the state changes (no
// host address, no host to poll). The loop then sleeps without a timer.
constexpr std::chrono::milliseconds kUntilChanged = std::chrono::milliseconds::max();
// Ports in one sweep: each of kAdminPortFirst..kAdminPortLast once.
constexpr int kPortsPerSweep = kAdminPortLast - kAdminPortFirst + 1;
// Registration is repeated once this long has passed since the last one.
constexpr double kRegisterAfterSeconds = 5.0;
// Between polls of the vote counts.
constexpr double kPollPeriodSeconds = 10.0;
// ERROR_UNEXP_NET_ERR: the host is unknown or cannot be reached.
constexpr int32_t kVotekickUnreachable = 59;
// The caller's buffer for a votekick answer (511 characters and a zero).
constexpr size_t kVotekickTextBytes = 512;

// Opens the TCP connections to the host; tests script it.
class HostConnector {
public:
    virtual ~HostConnector() = default;
    // 0 with `out` connected, or a code with `out` closed.
    virtual int32_t connect(uint32_t address, uint16_t port, Socket& out) = 0;
};

// A real TCP connection made within `timeout`.
class TcpHostConnector final : public HostConnector {
public:
    explicit TcpHostConnector(std::chrono::milliseconds timeout = kLinkConnectTimeout)
        : timeout_(timeout) {}
    int32_t connect(uint32_t address, uint16_t port, Socket& out) override;

private:
    std::chrono::milliseconds timeout_;
};

class AdminLink {
public:
    // Everything passed in must outlive the link.
    AdminLink(GameState& state, HostConnector& connector, const Clock& clock = systemClock(),
              std::chrono::milliseconds exchangeTimeout = kLinkExchangeTimeout);
    AdminLink(const AdminLink&) = delete;
    AdminLink& operator=(const AdminLink&) = delete;

    // Connects to `port` at `address` (first octet most significant), or at
    // 127.0.0.1 when the local player hosts. An open socket, or a closed one.
    Socket connectToHost(uint32_t address, uint16_t port);

    // Thread bodies; they return only when `stop` is requested. Each sleeps
    // until its next turn is due or GameState's signal says its work may
    // have changed; neither wakes on a timer while it has nothing to do.
    void runHostFinder(const std::stop_token& stop = {});
    void runVotePoller(const std::stop_token& stop = {});

    // One registration exchange; its effect is on registered and
    // registrationKey.
    void registerWithHost();

    // Sends the local player's vote against `target`. 0 once a connection
    // was made (the host's Text answer, cut to 511 characters and a zero,
    // is then in `text` when given; otherwise `text` is left alone), 59
    // when the host is unknown or cannot be reached. Wakes the poller.
    int32_t requestVotekick(CommunityId target, char* text);

    // One turn of each loop; the delay says when the next turn is due
    // (kUntilChanged: when GameState's signal says something changed).
    // Public for tests, which drive the loops turn by turn.
    //
    // The finder heals: a port that refuses, times out or answers as
    // something other than the tool makes it go on to the next port
    // (wrapping after kAdminPortLast); a ping of a found host that fails
    // starts a sweep at the port after it, so the port that failed comes
    // last; a full sweep without the host's tool clears hostEnabled and
    // pauses kSweepPause before the next sweep.
    std::chrono::milliseconds finderTurn();
    std::chrono::milliseconds pollerTurn();

    // Wakes the poller before its deadline (a votekick was requested). Only
    // the poller's wait takes this wake-up.
    void wakePoller();

private:
    std::chrono::steady_clock::time_point exchangeDeadline() const;
    // One ping exchange with the host's port: true when the tool answered.
    bool ping(const Ipv4& host, uint16_t port);
    void setHostEnabled(bool enabled);
    // Finder: the next port of the sweep; ends the sweep after a full round.
    std::chrono::milliseconds stepSweep(uint16_t port);
    // Poller: notes a failed poll, wakes the finder; the pause to wait.
    std::chrono::milliseconds pollFailed();

    GameState& state_;
    HostConnector& connector_;
    const Clock& clock_;
    const std::chrono::milliseconds exchangeTimeout_;

    // Finder's own (finder thread only).
    Ipv4 lastHost_{};
    Stopwatch registrationWatch_;
    // Ports still to try in the current sweep; 0 while not sweeping.
    int sweepLeft_ = 0;
    // Poller's own (poller thread only).
    Stopwatch pollWatch_;
    // A failed poll is tried again once kRetryPause has passed.
    bool retryPending_ = false;
    Stopwatch retryWatch_;
};

}  // namespace mv
