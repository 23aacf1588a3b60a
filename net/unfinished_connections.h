// Making room among a server's held connections, shared by the status
// page's server (web/) and the peer admin server (peer/): when every place
// is taken by connections whose request is still unfinished, the oldest of
// them is dropped, so that the newest client is always read and a client
// that holds connections open cannot lock the others out. Connections whose
// request is complete are never dropped.
#pragma once

namespace mv {

// `connections` is a range, oldest first, of pointers (plain or smart) to
// objects with `bool reading` (the request is not complete yet),
// `std::atomic<bool> dropped` and `Socket socket`. The first one still
// reading is marked neither reading (dropped once is enough) nor wanted:
// `dropped` is set and its socket shut down, which ends its handler's
// blocked read at once; the handler closes it. The caller holds the lock
// that guards `reading`. True when one was dropped.
template <class Connections>
bool dropOldestUnfinished(Connections& connections) {
    for (auto& connection : connections) {
        if (connection->reading) {
            connection->reading = false;
            connection->dropped.store(true);
            connection->socket.shutdown();
            return true;
        }
    }
    return false;
}

}  // namespace mv
