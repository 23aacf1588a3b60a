// AdminServer: the host's side of the peer protocol. While the local player
// hosts the match it accepts peer connections on the admin port and answers
// one request on each: ping, poll (the vote counts), register (hands out a
// key to a player who connects from the address the game shows for him) and
// votekick (records a vote and blocks the target once enough players voted).
//
// The admin port faces the internet, so the server is built for hostile
// peers: every connection has one deadline for its whole request, at most
// kMaxAdminConnections are read at once, and when all of them are taken by
// peers that have not finished their request, the oldest such peer is
// dropped to make room, so a flood of idle connections cannot keep a real
// player's request waiting.
//
// Threads: adminAcceptLoop() runs on a thread of its own and starts one
// thread per accepted connection. The vote table is only touched under
// GameState::voteLock, never held across socket I/O or the block action.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/clock.h"
#include "game/game_state.h"
#include "net/listener.h"
#include "peer/peer_message.h"
#include "platform/socket.h"

namespace mv {

// Connections whose request is being read at once.
constexpr uint32_t kMaxAdminConnections = 32;
// From the accept, the whole request must have arrived within this time.
constexpr std::chrono::milliseconds kAdminReadTimeout{3000};
constexpr std::chrono::milliseconds kAdminSendTimeout{3000};
// Longest single wait in accept: none by default (a stop shuts the
// listener down, which wakes the wait on Linux). Where shutting a listener
// down does not wake accept (Windows), a caller that means to stop the loop
// gives a slice.
constexpr std::chrono::milliseconds kAcceptSlice = kNoTimeout;
// After an accepted vote, the voter waits this long before the next.
constexpr int kVoteCooldownSeconds = 15;

// The texts a peer can get.
constexpr const char* kInvalidRegistration = "Invalid id provided when registering";
constexpr const char* kCannotVoteSelf = "You cannot votekick yourself";
constexpr const char* kInvalidId = "Invalid id provided";
constexpr const char* kInvalidKey = "Invalid key provided";
constexpr const char* kPleaseWait = "Please wait and try again";
constexpr const char* kAlreadyVoted = "You already voted to kick that player";
constexpr const char* kVotekickSuccessful = "Votekick successful";

// Blocks a player: the address as addressToNumber makes it, and his id.
using BlockAction = std::function<void(uint32_t address, CommunityId id)>;
// Draws a registration key candidate.
using KeySource = std::function<uint32_t()>;

// A key from the system's random source; never 0.
uint32_t newRegistrationKey();

struct AdminServerOptions {
    uint32_t maxConnections = kMaxAdminConnections;
    std::chrono::milliseconds readTimeout = kAdminReadTimeout;
    std::chrono::milliseconds sendTimeout = kAdminSendTimeout;
    std::chrono::milliseconds acceptSlice = kAcceptSlice;
};

class AdminServer {
public:
    // `state`, `clock` must outlive the server. `block` is called without
    // any lock held. `keys` may return 0 or repeat itself; such draws are
    // drawn again.
    AdminServer(GameState& state, const Clock& clock, BlockAction block,
                KeySource keys = newRegistrationKey, AdminServerOptions options = {});
    // Drops every connection still being served and waits for their threads.
    ~AdminServer();
    AdminServer(const AdminServer&) = delete;
    AdminServer& operator=(const AdminServer&) = delete;

    // Thread body. Returns 1 at once when the listener's socket is not open;
    // otherwise serves until `stop` is requested (the tool never asks) and
    // returns 0. Accepts only while the local player hosts; connections made
    // meanwhile wait in the listener's queue. Sleeps on GameState's signal
    // while the local player does not host, so the state's writers must
    // signal a change of hostId or localId (the monitor does).
    int adminAcceptLoop(Listener& listener, const std::stop_token& stop = {});

    // Reads one request from the connection (header first), answers it,
    // then shuts down the sending side. The caller closes the socket.
    void serveAdminConnection(Socket& socket, uint32_t peerAddress);

    // Carries out one request whose header has been read; the payload must
    // arrive by `deadline`.
    void handleAdminRequest(Socket& socket, uint32_t peerAddress, const PeerHeader& header,
                            std::chrono::steady_clock::time_point deadline);

    // votesNeeded from the number of registered slots R: ceil(R / 2), at
    // least 1. Done once for every accepted connection.
    void recomputeVotesNeeded();

    // The decisions behind Register and Votekick, without the socket.
    // Register: the key, or nothing when the claim is refused.
    std::optional<uint32_t> registerPlayer(CommunityId claimed, uint32_t peerAddress);
    // Votekick: the answer text.
    std::string votekick(const VotekickRequest& request, uint32_t peerAddress);

    // Connections being served now.
    uint32_t activeConnections() const;

private:
    struct Connection {
        Socket socket;
        uint32_t peer = 0;
        bool reading = true;  // request not complete yet: may be dropped
        std::atomic<bool> dropped{false};
    };

    // Takes the accepted connection into the table, dropping the oldest
    // unfinished one when the table is full, and starts its thread.
    void startConnection(Socket socket, uint32_t peer);
    void runConnection(Connection* connection);
    void requestRead(Connection* connection);
    void serve(Socket& socket, uint32_t peer, Connection* connection);
    void handle(Socket& socket, uint32_t peer, const PeerHeader& header,
                std::chrono::steady_clock::time_point deadline, Connection* connection);
    void sendPollReply(Socket& socket);
    uint32_t makeKeyLocked() REQUIRES(state_.voteLock);

    GameState& state_;
    const Clock& clock_;
    const BlockAction block_;
    const KeySource keys_;
    const AdminServerOptions options_;

    mutable std::mutex connectionsLock_;
    std::condition_variable connectionsDone_;
    std::list<Connection*> connections_;  // guarded by connectionsLock_
};

}  // namespace mv
