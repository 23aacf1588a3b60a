// The bookkeeping of one listener's connections: how many are open, how
// many come from each client address and from each network, which of them
// are idle (waiting for a request to begin: before its first byte, or
// between keep-alive requests) and which are receiving a request more
// slowly than the least rate. It decides whether a newcomer is served and
// which connection goes to make room for it; it does no I/O.
//
// Why these go: a connection that sends nothing, or a request head and
// then a trickle, costs its holder almost nothing, while a slot costs the
// listener one of a fixed number. When the listener is full, an idle
// connection or one below its rate is the cheapest to lose: a client whose
// idle keep-alive connection goes simply connects again, and one that
// sends at a fair rate is never below it. Of those, the one that has held
// its slot longest for nothing goes first: idle the longest, or furthest
// behind its rate, so that a connection accepted a moment ago (its request
// not read yet) outlasts heads that stopped seconds ago. A connection whose
// request is all in, waiting for its answer, is the server's to finish and
// never goes.
//
// Why by network: addresses are cheap (a cloud account has hundreds, a
// botnet thousands) but networks less so, so a full listener takes its
// victim from the network that holds the most slots, never from one that
// holds fewer than the newcomer's own. The many addresses of one party in
// one network then share that network's slots, and a client from a
// network holding few keeps its connection however many others arrive. A
// newcomer is refused only when every network holding at least as many as
// its own has nothing that may go. The exempt address (the reverse proxy)
// counts as a network of its own: all clients behind it share it.
//
// Threads: none of its own and no lock; the listener calls it under its
// mutex. A RequestMeter is written by its connection alone and read here
// under that mutex, through atomics, so that reading a request takes no
// lock per chunk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace mv::server {

using SteadyTime = std::chrono::steady_clock::time_point;

// The network a connection counts towards: the address with all but its
// first `v4Bits` (IPv4, also IPv4-mapped IPv6) or `v6Bits` (IPv6) bits
// cleared, as "a.b.c.d/bits"; text that is not an address is its own
// network. Pure; any thread.
std::string connectionNetwork(const std::string& address, int v4Bits, int v6Bits);

// How far one connection is with the request it is receiving, from the
// request's first byte.
class RequestMeter {
public:
    // The connection's strand only. A request has begun at `at` with
    // `bytes` of it received; later calls say how many are received in all
    // so far, and done() that it is all in (its answer is the server's
    // time, not the client's).
    void begin(SteadyTime at, int64_t bytes);
    void received(int64_t bytes);
    void done();

    // Any thread. How far a request being received is behind
    // `bytesPerSecond` since its first byte, as of `now`: above zero when
    // it is below that rate. Zero before a request begins and after it is
    // all in.
    std::chrono::microseconds behind(int64_t bytesPerSecond, SteadyTime now) const;
    bool below(int64_t bytesPerSecond, SteadyTime now) const {
        return behind(bytesPerSecond, now).count() > 0;
    }

    // Set by the table when it evicts the connection; the connection then
    // serves nothing more.
    void evict() { evicted_.store(true, std::memory_order_relaxed); }
    bool evicted() const { return evicted_.load(std::memory_order_relaxed); }

private:
    static constexpr int64_t kNotReceiving = std::numeric_limits<int64_t>::min();

    std::atomic<int64_t> beganAt_{kNotReceiving};  // steady clock ticks
    std::atomic<int64_t> received_{0};
    std::atomic<bool> evicted_{false};
};

class ConnectionTable {
public:
    using Id = uint64_t;

    struct Limits {
        int64_t maxConnections = 1024;
        int64_t maxPerAddress = 32;
        // No cap for this address (empty: none), the reverse proxy that all
        // clients behind it share: its own limits are the ones that can
        // tell those clients apart.
        std::string exemptAddress;
        int v4NetworkBits = 24;
        int v6NetworkBits = 48;
        // Below this, a connection receiving a request may be evicted.
        int64_t leastBytesPerSecond = 8192;
    };
    explicit ConnectionTable(Limits limits);

    struct Admission {
        std::optional<Id> admitted;  // empty: close the newcomer at once
        // Its connection reports its requests' progress here.
        std::shared_ptr<RequestMeter> meter;
        std::optional<Id> evicted;    // a connection to close to make room
        bool overAddressCap = false;  // refused: its address holds all it may
    };
    // A new connection from `address` at `now`, idle until busy(). It is
    // refused when its address holds all it may. When the listener is full
    // a victim is evicted (forgotten here at once: its slot is the
    // newcomer's): from the networks holding at least as many as the
    // newcomer's, the one holding the most, ties taken together; from it
    // the connection idle longest or furthest behind its rate, whichever
    // has held its slot longer for nothing; failing that the next network
    // down. Nothing there: refused.
    Admission admit(const std::string& address, SteadyTime now);

    // The connection has begun a request. False when it is no longer here
    // (evicted): the caller closes it instead of serving it.
    bool busy(Id id);
    // The connection waits for its next request, from `now`.
    void idle(Id id, SteadyTime now);
    // The connection has ended; an evicted one is no longer here and is
    // ignored.
    void release(Id id);

    int64_t open() const { return static_cast<int64_t>(entries_.size()); }
    int64_t openFrom(const std::string& address) const;
    int64_t openInNetwork(const std::string& network) const;

private:
    struct Network {
        int64_t open = 0;
        std::list<Id> idle;  // the longest idle first
        std::list<Id> busy;  // the longest busy first
    };
    using Networks = std::map<std::string, Network>;  // node-based: entries point in
    struct Entry {
        std::string address;
        Networks::iterator network;
        std::shared_ptr<RequestMeter> meter;
        bool idle = true;
        uint64_t since = 0;          // when it last became idle or busy, in order
        SteadyTime idleFrom;         // while idle
        std::list<Id>::iterator at;  // in its network's idle or busy list
    };
    using Ranked = std::set<std::pair<int64_t, Network*>, std::greater<>>;

    std::string networkFor(const std::string& address) const;
    std::optional<Id> victimFor(const Network* newcomers, SteadyTime now) const;
    void count(Network& network, int64_t by);
    void forget(std::unordered_map<Id, Entry>::iterator entry);

    const Limits limits_;
    Id nextId_ = 1;
    uint64_t order_ = 0;
    std::unordered_map<Id, Entry> entries_;
    std::unordered_map<std::string, int64_t> perAddress_;
    Networks networks_;
    Ranked ranked_;  // every network with a connection, the most held first
};

}  // namespace mv::server
