// The peer protocol's wire format: the 8-byte PeerHeader that opens every
// message, the five message types, the Poll reply's VoteRecords and the
// VotekickRequest. Every multi-byte field is little-endian. Each connection
// carries one request and at most one reply; header and payload may arrive
// in pieces, so readers loop until the bytes they expect are there.
//
// Threads: pure functions and per-socket calls; any thread may use them on a
// socket it owns.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "game/game_state.h"
#include "platform/socket.h"

namespace mv {

enum class PeerMessageType : int16_t {
    Query = 1,
    QueryReply = 2,
    Text = 3,
    Register = 4,
    Votekick = 5,
};

enum class QueryKind : uint16_t {
    Ping = 0,
    Poll = 1,
};

constexpr std::array<char, 4> kPeerMagic{'Z', 'O', 'L', 'K'};
constexpr size_t kPeerHeaderBytes = 8;
// The longest payload a header may announce.
constexpr int16_t kMaxPeerPayload = 512;
constexpr size_t kQueryBytes = 4;
constexpr size_t kRegisterRequestBytes = 8;
constexpr size_t kRegisterReplyBytes = 4;
constexpr size_t kVoteRecordBytes = 16;
constexpr size_t kVotekickRequestBytes = 24;

struct PeerHeader {
    std::array<char, 4> magic = kPeerMagic;
    int16_t type = 0;
    int16_t length = 0;

    using Bytes = std::array<uint8_t, kPeerHeaderBytes>;
    Bytes encode() const;
    static PeerHeader decode(const Bytes& bytes);
    bool is(PeerMessageType t) const { return type == static_cast<int16_t>(t); }
};

PeerHeader makePeerHeader(PeerMessageType type, int16_t length);

// True when the magic is "ZOLK", the type is 1..5 and the length, as a
// signed number, is at most 512 (so a negative length passes).
bool isValidPeerHeader(const PeerHeader& header);

struct VoteRecord {
    CommunityId communityId = 0;
    uint8_t votes = 0;

    using Bytes = std::array<uint8_t, kVoteRecordBytes>;
    Bytes encode() const;  // reserved bytes zero
    static VoteRecord decode(const Bytes& bytes);
};

struct VotekickRequest {
    uint32_t key = 0;
    CommunityId voter = 0;
    CommunityId target = 0;

    using Bytes = std::array<uint8_t, kVotekickRequestBytes>;
    Bytes encode() const;  // reserved word zero
    static VotekickRequest decode(const Bytes& bytes);
};

// The first payload word of a Query, and of a Poll reply (kind echoed, then
// the number of records that follow).
std::array<uint8_t, kQueryBytes> encodeQuery(QueryKind kind, uint16_t second = 0);

// Sends the header and then, when `payload` is given, `header.length` bytes
// from it, as two writes, each within `timeout`. Does nothing (and returns
// kSocketNotOpen) when the socket is not open. 0 or the send's code.
int32_t sendPeerMessage(Socket& socket, const PeerHeader& header, const void* payload,
                        std::chrono::milliseconds timeout);
// A Text message: header (type Text, length = text bytes) and the text
// without a terminating zero. Texts longer than kMaxPeerPayload are cut.
int32_t sendPeerText(Socket& socket, std::string_view text, std::chrono::milliseconds timeout);

// Reads exactly `size` bytes, looping over partial reads, until `deadline`.
// 0 when all arrived; kSocketTimedOut, the system's code, or
// kPeerClosed when the peer closed first. When `cancelled` is given, it is
// looked at every kCancelCheck and ends the read (kSocketTimedOut) once
// set: another thread's shutdown() does not wake a waiting read everywhere.
constexpr int32_t kPeerClosed = -100;
constexpr std::chrono::milliseconds kCancelCheck{200};
int32_t readFully(Socket& socket, void* data, size_t size,
                  std::chrono::steady_clock::time_point deadline,
                  const std::atomic<bool>* cancelled = nullptr);
int32_t readPeerHeader(Socket& socket, PeerHeader& header,
                       std::chrono::steady_clock::time_point deadline,
                       const std::atomic<bool>* cancelled = nullptr);

}  // namespace mv
