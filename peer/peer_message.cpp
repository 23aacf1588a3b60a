/*
 * Turns the peer protocol's structs into fixed little-endian byte arrays and back, and moves them
 * over a socket within time limits. Outgoing text passes through sendPeerText to sendPeerMessage,
 * which encodes the header and writes the payload after it. Incoming data passes through
 * readFully, which readPeerHeader uses for the header and callers use for payloads. Decoding
 * accepts whatever bytes arrive, so a received header has to go through isValidPeerHeader before
 * it is acted on.
 */
#include "peer/peer_message.h"

#include <algorithm>
#include <cstring>

#include "common/le.h"

namespace mv {

PeerHeader::Bytes PeerHeader::encode() const {
    Bytes out{};
    std::memcpy(out.data(), magic.data(), magic.size());
    storeLe<int16_t>(out.data() + 4, type);
    storeLe<int16_t>(out.data() + 6, length);
    return out;
}

PeerHeader PeerHeader::decode(const Bytes& bytes) {
    PeerHeader h;
    std::memcpy(h.magic.data(), bytes.data(), h.magic.size());
    h.type = loadLe<int16_t>(bytes.data() + 4);
    h.length = loadLe<int16_t>(bytes.data() + 6);
    return h;
}

PeerHeader makePeerHeader(PeerMessageType type, int16_t length) {
    PeerHeader h;
    h.type = static_cast<int16_t>(type);
    h.length = length;
    return h;
}

bool isValidPeerHeader(const PeerHeader& header) {
    // The length has no lower bound here, so it must not be used as a read size unchecked;
    // AdminServer reads into arrays of fixed size instead.
    return header.magic == kPeerMagic &&
           header.type >= static_cast<int16_t>(PeerMessageType::Query) &&
           header.type <= static_cast<int16_t>(PeerMessageType::Votekick) &&
           header.length <= kMaxPeerPayload;
}

VoteRecord::Bytes VoteRecord::encode() const {
    // Zeroing the array first keeps bytes 9 to 15, which no field fills, from carrying stale
    // memory to the peer.
    Bytes out{};
    storeLe<uint64_t>(out.data(), communityId);
    out[8] = votes;
    return out;
}

VoteRecord VoteRecord::decode(const Bytes& bytes) {
    VoteRecord r;
    r.communityId = loadLe<uint64_t>(bytes.data());
    r.votes = bytes[8];
    return r;
}

VotekickRequest::Bytes VotekickRequest::encode() const {
    Bytes out{};
    storeLe<uint32_t>(out.data(), key);
    // The voter starts at 8, not 4: bytes 4 to 7 stay zero and decode skips them.
    storeLe<uint64_t>(out.data() + 8, voter);
    storeLe<uint64_t>(out.data() + 16, target);
    return out;
}

VotekickRequest VotekickRequest::decode(const Bytes& bytes) {
    VotekickRequest r;
    r.key = loadLe<uint32_t>(bytes.data());
    r.voter = loadLe<uint64_t>(bytes.data() + 8);
    r.target = loadLe<uint64_t>(bytes.data() + 16);
    return r;
}

std::array<uint8_t, kQueryBytes> encodeQuery(QueryKind kind, uint16_t second) {
    std::array<uint8_t, kQueryBytes> out{};
    storeLe<uint16_t>(out.data(), static_cast<uint16_t>(kind));
    storeLe<uint16_t>(out.data() + 2, second);
    return out;
}

int32_t sendPeerMessage(Socket& socket, const PeerHeader& header, const void* payload,
                        std::chrono::milliseconds timeout) {
    if (!socket.isOpen()) {
        return kSocketNotOpen;
    }
    const PeerHeader::Bytes bytes = header.encode();
    size_t sent = 0;
    if (const int32_t result = socket.send(bytes.data(), bytes.size(), sent, timeout);
        result != 0) {
        return result;
    }
    // A negative length has to stop here, because the cast to size_t below would turn it into a
    // huge count.
    if (payload == nullptr || header.length <= 0) {
        return 0;
    }
    return socket.send(payload, static_cast<size_t>(header.length), sent, timeout);
}

int32_t sendPeerText(Socket& socket, std::string_view text, std::chrono::milliseconds timeout) {
    // A 600-byte text goes out as 512 bytes, so the length fits int16_t and passes the receiver's
    // isValidPeerHeader.
    const std::string_view cut = text.substr(0, static_cast<size_t>(kMaxPeerPayload));
    return sendPeerMessage(socket,
                           makePeerHeader(PeerMessageType::Text, static_cast<int16_t>(cut.size())),
                           cut.data(), timeout);
}

int32_t readFully(Socket& socket, void* data, size_t size,
                  std::chrono::steady_clock::time_point deadline,
                  const std::atomic<bool>* cancelled) {
    auto* bytes = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        if (cancelled != nullptr && cancelled->load()) {
            return kSocketTimedOut;
        }
        // The cast drops fractions, so with 0.6 ms left the result is 0 and the read ends as timed
        // out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return kSocketTimedOut;
        }
        if (cancelled != nullptr) {
            // With 3000 ms left one wait lasts 200 ms, with 120 ms left it lasts 120.
            left = std::min(left, kCancelCheck);
        }
        size_t got = 0;
        const int32_t result = socket.recv(bytes + done, size - done, got, left);
        if (result == kSocketTimedOut) {
            continue;  // the deadline and the flag are looked at above
        }
        if (result != 0) {
            return result;
        }
        // Success with no bytes means the peer closed its side; without this check the loop would
        // spin until the deadline.
        if (got == 0) {
            return kPeerClosed;
        }
        done += got;
    }
    return 0;
}

int32_t readPeerHeader(Socket& socket, PeerHeader& header,
                       std::chrono::steady_clock::time_point deadline,
                       const std::atomic<bool>* cancelled) {
    PeerHeader::Bytes bytes{};
    if (const int32_t result = readFully(socket, bytes.data(), bytes.size(), deadline, cancelled);
        result != 0) {
        return result;
    }
    // Decoding only after all 8 bytes arrived leaves the caller's header unchanged on failure.
    header = PeerHeader::decode(bytes);
    return 0;
}

}  // namespace mv
