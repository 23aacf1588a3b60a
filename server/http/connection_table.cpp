/*
 * Keeps account of the open connections and chooses, when the table is full, which one gives way
 * to a newcomer. admit() files a connection under its address and its network, asking victimFor()
 * for a slot if none is free; busy() and idle() move it between its network's two lists, and
 * release() ends it. entries_, networks_, perAddress_ and ranked_ describe the same connections
 * and must change together, so removal goes through forget() and a network's total through
 * count(). The meter is shared with whoever was given the admission, and its atomics let progress
 * be stored while victimFor() reads it.
 */
#include "server/http/connection_table.h"

#include <algorithm>
#include <iterator>

#include "platform/address.h"

namespace mv::server {
namespace {

// Clears all but the first `bits` bits. With bits = 20, byte 2 keeps clamp(20 - 16) = 4 of them:
// 0xFF00 >> 4 is 0x0FF0, and the cast leaves the mask 0xF0. Earlier bytes get 0xFF, later ones 0.
template <size_t N>
void keepBits(std::array<uint8_t, N>& bytes, int bits) {
    for (size_t i = 0; i < N; ++i) {
        const int kept = std::clamp(bits - static_cast<int>(i * 8), 0, 8);
        bytes[i] = static_cast<uint8_t>(bytes[i] & (0xFF00 >> kept));
    }
}

std::string dotted(const Ipv4Bytes& b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

}  // namespace

std::string connectionNetwork(const std::string& address, int v4Bits, int v6Bits) {
    if (auto v4 = parseIpv4Address(address)) {
        keepBits(*v4, v4Bits);
        return dotted(*v4) + "/" + std::to_string(v4Bits);
    }
    if (auto v6 = parseIpv6Address(address)) {
        // Without this a host would fall into two groups, one for its plain IPv4 form and one for
        // its mapped form. The last four bytes are the IPv4 address, so both give the same name.
        if (isV4MappedAddress(*v6)) {
            Ipv4Bytes v4{(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]};
            keepBits(v4, v4Bits);
            return dotted(v4) + "/" + std::to_string(v4Bits);
        }
        keepBits(*v6, v6Bits);
        return formatIpv6Address(*v6) + "/" + std::to_string(v6Bits);
    }
    // Text that parses as neither kind forms a network of its own.
    return address;
}

// The count is stored before the start time is released, so behind(), which acquires the start
// first, cannot pair a new start with the count left by the previous request.
void RequestMeter::begin(SteadyTime at, int64_t bytes) {
    received_.store(bytes, std::memory_order_relaxed);
    beganAt_.store(at.time_since_epoch().count(), std::memory_order_release);
}

// `bytes` replaces the stored count, so it has to be the request's running total, not the size of
// the last piece.
void RequestMeter::received(int64_t bytes) {
    received_.store(bytes, std::memory_order_relaxed);
}

void RequestMeter::done() {
    beganAt_.store(kNotReceiving, std::memory_order_release);
}

// How far a request lags the required rate, never negative. At 500 bytes a second, 2000 bytes
// after 10 s have earned 4 s, so it is 6 s behind; zero when no request is being received.
std::chrono::microseconds RequestMeter::behind(int64_t bytesPerSecond, SteadyTime now) const {
    const int64_t began = beganAt_.load(std::memory_order_acquire);
    if (began == kNotReceiving) {
        return {};
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        now - SteadyTime(SteadyTime::duration(began)));
    // Read in this order, a count belongs to this request or a later one:
    // never too few for this one. The time its bytes earn at the rate, in
    // floating point: bytes times a million may not fit 64 bits.
    const double earned = static_cast<double>(received_.load(std::memory_order_relaxed)) * 1e6 /
                          static_cast<double>(std::max<int64_t>(1, bytesPerSecond));
    const double owed = static_cast<double>(elapsed.count()) - earned;
    return std::chrono::microseconds(owed > 0 ? static_cast<int64_t>(owed) : 0);
}

ConnectionTable::ConnectionTable(Limits limits) : limits_(std::move(limits)) {}

std::string ConnectionTable::networkFor(const std::string& address) const {
    if (!limits_.exemptAddress.empty() && address == limits_.exemptAddress) {
        return address;  // no slash: no network's name
    }
    return connectionNetwork(address, limits_.v4NetworkBits, limits_.v6NetworkBits);
}

// The address cap comes first, so an address at its limit is turned away without costing anyone
// else a slot. A result with neither `admitted` nor `overAddressCap` set means the table is full
// and nothing could be evicted.
ConnectionTable::Admission ConnectionTable::admit(const std::string& address, SteadyTime now) {
    Admission admission;
    if (address != limits_.exemptAddress && openFrom(address) >= limits_.maxPerAddress) {
        admission.overAddressCap = true;
        return admission;
    }
    const std::string name = networkFor(address);
    auto found = networks_.find(name);
    if (open() >= limits_.maxConnections) {
        const auto victim = victimFor(found == networks_.end() ? nullptr : &found->second, now);
        if (!victim) {
            return admission;
        }
        admission.evicted = victim;
        const auto entry = entries_.find(*victim);
        // Must precede forget(), which destroys the entry; the meter lives on through the other
        // shared pointers to it.
        entry->second.meter->evict();
        forget(entry);
        found = networks_.find(name);  // the victim's may have been this one, now gone
    }
    if (found == networks_.end()) {
        found = networks_.emplace(name, Network{}).first;
    }
    Network& network = found->second;
    const Id id = nextId_++;
    // A new connection starts out idle, at the back of its network's idle list.
    Entry entry{address, found, std::make_shared<RequestMeter>(), true, ++order_, now, {}};
    entry.at = network.idle.insert(network.idle.end(), id);
    admission.meter = entry.meter;
    entries_.emplace(id, std::move(entry));
    ++perAddress_[address];
    count(network, +1);
    admission.admitted = id;
    return admission;
}

std::optional<ConnectionTable::Id> ConnectionTable::victimFor(const Network* newcomers,
                                                              SteadyTime now) const {
    // Only networks holding at least as many connections as the newcomer's can lose one. If the
    // newcomer's has 3 and others have 5 and 2, the 5 is searched first, then those with 3, never
    // the 2. Stopping at the first smaller group relies on ranked_ running from most to fewest.
    const int64_t own = newcomers == nullptr ? 0 : newcomers->open;
    auto group = ranked_.begin();
    while (group != ranked_.end() && group->first >= own) {
        const auto next = std::find_if(
            group, ranked_.end(), [&](const auto& ranked) { return ranked.first != group->first; });
        // Among networks holding as many, the connection that has held its
        // slot longest for nothing; on a tie the idle one, then the older.
        std::optional<Id> victim;
        SteadyTime::duration wasted{};
        bool victimIdle = false;
        uint64_t victimSince = 0;
        const auto consider = [&](Id id, const Entry& entry, SteadyTime::duration lost) {
            if (!victim || lost > wasted ||
                (lost == wasted && (entry.idle > victimIdle ||
                                    (entry.idle == victimIdle && entry.since < victimSince)))) {
                victim = id;
                wasted = lost;
                victimIdle = entry.idle;
                victimSince = entry.since;
            }
        };
        for (auto it = group; it != next; ++it) {
            const Network& network = *it->second;
            if (!network.idle.empty()) {  // the longest idle first
                const Entry& entry = entries_.at(network.idle.front());
                consider(network.idle.front(), entry, now - entry.idleFrom);
            }
            // Busy connections are not ordered by lag, so each is measured; one that keeps up with
            // the rate is never a victim.
            for (const Id id : network.busy) {
                const Entry& entry = entries_.at(id);
                const auto lost = entry.meter->behind(limits_.leastBytesPerSecond, now);
                if (lost.count() > 0) {
                    consider(id, entry, lost);
                }
            }
        }
        if (victim) {
            return victim;
        }
        group = next;
    }
    return std::nullopt;
}

// False tells the caller that the connection has lost its place, for instance by eviction.
bool ConnectionTable::busy(Id id) {
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return false;
    }
    Entry& entry = found->second;
    if (entry.idle) {
        Network& network = entry.network->second;
        // Splicing moves the list node itself, so entry.at stays valid for the next move or
        // removal.
        network.busy.splice(network.busy.end(), network.idle, entry.at);
        entry.idle = false;
        entry.since = ++order_;
    }
    return true;
}

void ConnectionTable::idle(Id id, SteadyTime now) {
    const auto found = entries_.find(id);
    // An already idle connection keeps its old idleFrom; a repeated call must not make it look
    // freshly idle.
    if (found == entries_.end() || found->second.idle) {
        return;
    }
    Entry& entry = found->second;
    Network& network = entry.network->second;
    // Appending keeps the idle list in order of idle time, which lets victimFor() look at its
    // front alone.
    network.idle.splice(network.idle.end(), network.busy, entry.at);
    entry.idle = true;
    entry.since = ++order_;
    entry.idleFrom = now;
}

// An id that is already gone is ignored, so releasing after an eviction does not lower the counts
// twice.
void ConnectionTable::release(Id id) {
    const auto entry = entries_.find(id);
    if (entry != entries_.end()) {
        forget(entry);
    }
}

int64_t ConnectionTable::openFrom(const std::string& address) const {
    const auto count = perAddress_.find(address);
    return count == perAddress_.end() ? 0 : count->second;
}

int64_t ConnectionTable::openInNetwork(const std::string& network) const {
    const auto found = networks_.find(network);
    return found == networks_.end() ? 0 : found->second.open;
}

// ranked_ is keyed by the open count, so the old pair must be taken out before the count changes,
// or it could no longer be found. Networks with none open are not ranked.
void ConnectionTable::count(Network& network, int64_t by) {
    if (network.open > 0) {
        ranked_.erase({network.open, &network});
    }
    network.open += by;
    if (network.open > 0) {
        ranked_.insert({network.open, &network});
    }
}

// The order matters: count() removes the pointer in ranked_ before the network it points to is
// erased, and the entry goes last because the steps before it still use its fields.
void ConnectionTable::forget(std::unordered_map<Id, Entry>::iterator found) {
    Entry& entry = found->second;
    Network& network = entry.network->second;
    (entry.idle ? network.idle : network.busy).erase(entry.at);
    const auto count = perAddress_.find(entry.address);
    if (--count->second == 0) {
        perAddress_.erase(count);
    }
    this->count(network, -1);
    if (network.open == 0) {
        networks_.erase(entry.network);
    }
    entries_.erase(found);
}

}  // namespace mv::server
