/*
 * Keeps three structures in step: the entries by id, a count per address and a queue of idle ids.
 * Connections enter through admit(), move in and out of the queue with idle() and busy(), and
 * leave through forget(), called for both eviction and release.
 */
#include "server/http/connection_table.h"

#include <iterator>

namespace mv::server {

ConnectionTable::ConnectionTable(int64_t maxConnections, int64_t maxPerAddress,
                                 std::string exemptAddress)
    : maxConnections_(maxConnections),
      maxPerAddress_(maxPerAddress),
      exemptAddress_(std::move(exemptAddress)) {}

ConnectionTable::Admission ConnectionTable::admit(const std::string& address) {
    Admission admission;
    // Checked before eviction, so an address at its cap can't push out someone else's connection.
    if (address != exemptAddress_ && openFrom(address) >= maxPerAddress_) {
        admission.overAddressCap = true;
        return admission;
    }
    if (open() >= maxConnections_) {
        if (idle_.empty()) {
            return admission;
        }
        admission.evicted = idle_.front();
        forget(entries_.find(idle_.front()));
    }
    // Ids are not reused, so a late release() of an evicted connection can't hit a newer one.
    const Id id = nextId_++;
    idle_.push_back(id);
    // List iterators survive other insertions and removals, which lets busy() unlink an entry
    // without searching.
    entries_.emplace(id, Entry{address, true, std::prev(idle_.end())});
    ++perAddress_[address];
    admission.admitted = id;
    return admission;
}

bool ConnectionTable::busy(Id id) {
    const auto entry = entries_.find(id);
    if (entry == entries_.end()) {
        return false;
    }
    if (entry->second.idle) {
        idle_.erase(entry->second.idleAt);
        entry->second.idle = false;
    }
    return true;
}

void ConnectionTable::idle(Id id) {
    const auto entry = entries_.find(id);
    // An already idle connection keeps its place in the queue.
    if (entry == entries_.end() || entry->second.idle) {
        return;
    }
    entry->second.idle = true;
    entry->second.idleAt = idle_.insert(idle_.end(), id);
}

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

void ConnectionTable::forget(std::unordered_map<Id, Entry>::iterator entry) {
    if (entry->second.idle) {
        idle_.erase(entry->second.idleAt);
    }
    const auto count = perAddress_.find(entry->second.address);
    // Dropping zero counts keeps the map from growing with every address seen.
    if (--count->second == 0) {
        perAddress_.erase(count);
    }
    entries_.erase(entry);
}

}  // namespace mv::server
