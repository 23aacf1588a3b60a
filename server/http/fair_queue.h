// The jobs waiting for the workers, one bounded queue per kind of work and,
// inside each, one line per party (the network a request came from), so
// that neither one kind nor one party can take the room another needs.
//
// Per kind at most `limit` jobs wait, and of those one party holds at most
// its share (shareOf). A newcomer is refused when its party holds its
// share already; when the kind's queue is full, it is refused only if its
// party holds the most there, else the party that holds the most gives up
// its newest job for it (the caller answers that job's client as refused).
// So a flood from one party fills at most its share, a flood from many
// fills the queue but every other party still gets in, and a full queue
// of one kind never refuses another kind.
//
// Jobs leave by kinds in turn and, inside a kind, by parties in turn, each
// party's in the order they came: a party with a hundred jobs waiting and
// one with one are served alike, one job each per round. The taker may
// name kinds it will not take now (those with as many running as they may
// have); they are passed over.
//
// Threads: none of its own and no lock; the owner guards it.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/http/message.h"

namespace mv::server {

// A job, and what tells its client no when it is put out of the queue.
struct QueuedJob {
    std::function<void()> run;
    std::function<void()> refuse;  // may be empty
};

class FairQueue {
public:
    // `limit` jobs per kind at most; at least 1.
    explicit FairQueue(size_t limit);

    // What one party may hold of a kind's `limit`: a quarter, but never
    // fewer than a handful, nor more than all.
    static size_t shareOf(size_t limit);

    struct Admission {
        bool admitted = false;
        // Put out to make room for the newcomer: answer its client.
        std::optional<QueuedJob> displaced;
    };
    Admission push(WorkKind kind, const std::string& party, QueuedJob job);

    struct Taken {
        WorkKind kind;
        QueuedJob job;
    };
    // The next job by kinds and parties in turn, passing over the kinds
    // marked in `skip`; empty when no other waits.
    std::optional<Taken> pop(const std::array<bool, kWorkKinds>& skip);
    // The same, passing over none.
    std::optional<QueuedJob> pop();

    // Every waiting job, taken out (to be dropped unrun).
    std::vector<QueuedJob> takeAll();

    size_t waiting(WorkKind kind) const;
    size_t limit() const { return limit_; }

private:
    struct Kind {
        std::unordered_map<std::string, std::deque<QueuedJob>> lines;
        std::deque<std::string> turn;  // parties with jobs, the next first
        size_t waiting = 0;
    };

    const size_t limit_;
    const size_t share_;
    std::array<Kind, kWorkKinds> kinds_;
    size_t nextKind_ = 0;
};

}  // namespace mv::server
