// AdminLink: the side of the peer protocol that every copy of the tool runs,
// the host's own included. The host finder walks the host's admin ports
// until the host's tool answers a ping, then pings it every 2 seconds and
// registers the local player with it; the vote poller asks the host for the
// vote counts every 10 seconds (at once after a votekick request) on a copy
// that is not the host's; requestVotekick sends the local player's vote.
// When the local player hosts, every connection goes to 127.0.0.1.
//
// Threads: runHostFinder() and runVotePoller() each run on a thread of their
// own; requestVotekick() runs on web server threads. They share only
// GameState's atomics and vote table (under voteLock) and the wake-up
// signal of the poller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "common/clock.h"
#include "common/stopwatch.h"
#include "game/game_state.h"
#include "peer/peer_message.h"
#include "platform/socket.h"

namespace mv {

constexpr uint16_t kHostPortFirst = 3061;
constexpr uint16_t kHostPortLast = 3072;
// A connection to the host must be made within this time...
constexpr std::chrono::milliseconds kLinkConnectTimeout{3000};
// ...and each exchange on it must end within this one.
constexpr std::chrono::milliseconds kLinkExchangeTimeout{5000};
// Between pings of a host whose tool answered.
constexpr std::chrono::milliseconds kPingPeriod{2000};
// After a full sweep of the ports without an answer.
constexpr std::chrono::milliseconds kSweepPause{2000};
// After a port where something accepted but did not answer as the tool does.
constexpr std::chrono::milliseconds kRetryPause{1000};
// How often an idle finder or poller looks whether there is work now.
constexpr std::chrono::milliseconds kLinkIdleCheck{500};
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

    // Thread bodies; they return only when `stop` is requested.
    void runHostFinder(std::stop_token stop = {});
    void runVotePoller(std::stop_token stop = {});

    // One registration exchange; its effect is on registered and
    // registrationKey.
    void registerWithHost();

    // Sends the local player's vote against `target`. 0 once a connection
    // was made (the host's Text answer, cut to 511 characters and a zero,
    // is then in `text` when given; otherwise `text` is left alone), 59
    // when the host is unknown or cannot be reached. Wakes the poller.
    int32_t requestVotekick(CommunityId target, char* text);

    // One turn of each loop; the delay says when the next turn is due.
    // Public for tests, which drive the loops turn by turn.
    std::chrono::milliseconds finderTurn();
    std::chrono::milliseconds pollerTurn();

    // Wakes the poller before its deadline (a votekick was requested).
    void wakePoller();

private:
    std::chrono::steady_clock::time_point exchangeDeadline() const;
    // Waits `delay`, or until woken when `wakeable`; false once stopped.
    bool wait(std::stop_token& stop, std::chrono::milliseconds delay, bool wakeable);

    GameState& state_;
    HostConnector& connector_;
    const Clock& clock_;
    const std::chrono::milliseconds exchangeTimeout_;

    // Finder's own (finder thread only).
    Ipv4 lastHost_{};
    Stopwatch registrationWatch_;
    // Poller's own (poller thread only).
    Stopwatch pollWatch_;

    std::mutex wakeLock_;
    std::condition_variable_any wake_;
    bool woken_ = false;  // guarded by wakeLock_
};

}  // namespace mv
