// The bookkeeping of one listener's connections: how many are open, how
// many come from each client address, and which of them are idle (waiting
// for a request to begin: before its first byte, or between keep-alive
// requests), oldest first. It decides whether a newcomer is served and
// which idle connection goes to make room for it; it does no I/O.
//
// Why idle ones go: a connection that has begun a request is bounded by
// its deadlines, but one that sends nothing costs its holder nothing. When
// the listener is full, the connection that has waited longest without
// asking for anything is the cheapest to lose, and a client whose idle
// keep-alive connection goes simply connects again.
//
// Threads: none of its own and no lock; the listener calls it under its
// mutex.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace mv::server {

class ConnectionTable {
public:
    using Id = uint64_t;

    // At most `maxConnections` open at once, and `maxPerAddress` from one
    // address, except from `exemptAddress` (empty: none), the reverse proxy
    // that all clients behind it share: its own limits are the ones that
    // can tell those clients apart.
    ConnectionTable(int64_t maxConnections, int64_t maxPerAddress, std::string exemptAddress);

    struct Admission {
        std::optional<Id> admitted;   // empty: close the newcomer at once
        std::optional<Id> evicted;    // an idle connection to close to make room
        bool overAddressCap = false;  // refused: its address holds all it may
    };
    // A new connection from `address`, idle until busy(). It is refused when
    // its address holds all it may; when the listener is full the oldest
    // idle connection is evicted (forgotten here at once: its slot is the
    // newcomer's), and only when none is idle is the newcomer refused.
    Admission admit(const std::string& address);

    // The connection has begun a request. False when it is no longer here
    // (evicted): the caller closes it instead of serving it.
    bool busy(Id id);
    // The connection waits for its next request.
    void idle(Id id);
    // The connection has ended; an evicted one is no longer here and is
    // ignored.
    void release(Id id);

    int64_t open() const { return static_cast<int64_t>(entries_.size()); }
    int64_t openFrom(const std::string& address) const;

private:
    struct Entry {
        std::string address;
        bool idle = true;
        std::list<Id>::iterator idleAt;  // in idle_ while idle
    };

    void forget(std::unordered_map<Id, Entry>::iterator entry);

    const int64_t maxConnections_;
    const int64_t maxPerAddress_;
    const std::string exemptAddress_;
    Id nextId_ = 1;
    std::unordered_map<Id, Entry> entries_;
    std::unordered_map<std::string, int64_t> perAddress_;
    std::list<Id> idle_;  // the longest idle first
};

}  // namespace mv::server
