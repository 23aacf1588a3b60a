/*
 * Checks the peer protocol's headers and records against bytes built separately in peer_bytes.h,
 * then its send and read functions over real loopback connections. The encoding tests need no
 * socket and compare whole byte strings, so a moved field or a swapped byte shows. The socket
 * tests write at one end of a connected pair and look at what comes out at the other, including a
 * header in pieces and one cut short.
 */
#include "peer/peer_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "peer_bytes.h"
#include "peer_sockets.h"

namespace mv {
namespace {

// The input must hold at least raw.size() bytes, because memcpy takes that many whatever the
// string's length. rawHeader with a four-letter magic gives 4 + 2 + 2 = 8.
PeerHeader headerFrom(const std::string& bytes) {
    PeerHeader::Bytes raw{};
    std::memcpy(raw.data(), bytes.data(), raw.size());
    return PeerHeader::decode(raw);
}

// Types 1 to 5 pass, with 0, 6 and -1 just outside. The length has an upper bound of 512 but no
// lower one: 0x8000 reads as -32768 in a signed 16-bit field and is still valid. Each letter of
// the magic is spoiled in turn, so a check that skips one of them fails.
TEST(PeerHeaderTest, ValidityTable) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {rawHeader(1, 4), true},          {rawHeader(5, 24), true},
        {rawHeader(2, 0), true},          {rawHeader(0, 4), false},
        {rawHeader(6, 4), false},         {rawHeader(-1, 4), false},
        {rawHeader(3, 512), true},        {rawHeader(3, 513), false},
        {rawHeader(1, 0xFFFF), true},  // -1: negative lengths pass
        {rawHeader(1, 0x8000), true},     {rawHeader(1, 4, "XOLK"), false},
        {rawHeader(1, 4, "ZXLK"), false}, {rawHeader(1, 4, "ZOXK"), false},
        {rawHeader(1, 4, "ZOLX"), false}, {rawHeader(1, 4, "zolk"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidPeerHeader(headerFrom(c.bytes)), c.valid)
            << "type " << fromLe(c.bytes, 4, 2) << " length " << fromLe(c.bytes, 6, 2) << " magic "
            << c.bytes.substr(0, 4);
    }
}

TEST(PeerHeaderTest, EncodesLittleEndian) {
    // 0x0118 has two different bytes, so a swapped length would come out as 01 18 instead of 18
    // 01.
    const PeerHeader::Bytes bytes = makePeerHeader(PeerMessageType::Votekick, 0x0118).encode();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ZOLK" + le(5, 2) + le(0x118, 2));
}

TEST(PeerRecordTest, LayoutsOnTheWire) {
    // The record is 16 bytes: eight for the id, one for the value 3 and seven zeros. An id with
    // eight different bytes shows up any wrong order.
    const VoteRecord::Bytes record = VoteRecord{0x0102030405060708ULL, 3}.encode();
    EXPECT_EQ(std::string(record.begin(), record.end()),
              le(0x0102030405060708ULL, 8) + std::string(1, '\3') + std::string(7, '\0'));

    const VotekickRequest::Bytes request = VotekickRequest{0xA1B2C3D4, 11, 22}.encode();
    EXPECT_EQ(std::string(request.begin(), request.end()),
              le(0xA1B2C3D4, 4) + le(0, 4) + le(11, 8) + le(22, 8));
    VotekickRequest::Bytes raw{};
    // The four bytes after the key are all ones here, though encode writes zeros there. Decoding
    // must still give key 7, so they may not leak into it.
    const std::string wire = le(7, 4) + le(0xFFFFFFFF, 4) + le(UINT64_MAX, 8) + le(5, 8);
    std::memcpy(raw.data(), wire.data(), raw.size());
    const VotekickRequest decoded = VotekickRequest::decode(raw);
    EXPECT_EQ(decoded.key, 7u);
    EXPECT_EQ(decoded.voter, UINT64_MAX);
    EXPECT_EQ(decoded.target, 5u);
}

TEST(PeerSendTest, TextAndMessageFraming) {
    SocketPair pair = connectedPair();
    ASSERT_EQ(sendPeerText(pair.server, "Votekick successful", kPatience), 0);
    // The integer's own memory is handed over as payload, so the little-endian bytes expected
    // below hold on a little-endian machine. The header's length of 4 is the only size the call is
    // given.
    const uint32_t key = 0x11223344;
    ASSERT_EQ(
        sendPeerMessage(pair.server, makePeerHeader(PeerMessageType::Register, 4), &key, kPatience),
        0);
    // Closing the sending end lets readToEnd see the end of the stream. With it open, the read
    // would sit out the whole of kPatience before returning.
    pair.server.close();
    EXPECT_EQ(readToEnd(pair.client),
              textBytes("Votekick successful") + rawHeader(4, 4) + le(0x11223344, 4));

    Socket closed;
    EXPECT_NE(sendPeerText(closed, "x", kPatience), 0);
}

TEST(PeerReadTest, ReadsAHeaderThatArrivesInPieces) {
    SocketPair pair = connectedPair();
    const std::string bytes = rawHeader(2, 4);
    // One byte every 5 ms makes it likely that a single recv gets only part of the header, so the
    // reader has to go on until all 8 bytes are there.
    std::thread writer([&] {
        for (char c : bytes) {
            sendAll(pair.client, std::string(1, c));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    PeerHeader header;
    EXPECT_EQ(readPeerHeader(pair.server, header, std::chrono::steady_clock::now() + kPatience), 0);
    // The thread uses pair and bytes by reference and must be joined before they go. The read
    // above is an EXPECT, not an ASSERT, so a failure there still reaches this join.
    writer.join();
    EXPECT_TRUE(header.is(PeerMessageType::QueryReply));
    EXPECT_EQ(header.length, 4);
}

// Three of the eight bytes arrive before the end of the stream. The result must be kPeerClosed,
// not success with a partly filled header.
TEST(PeerReadTest, HalfAHeaderThenCloseFails) {
    SocketPair pair = connectedPair();
    sendAll(pair.client, "ZOL");
    pair.client.close();
    PeerHeader header;
    EXPECT_EQ(readPeerHeader(pair.server, header, std::chrono::steady_clock::now() + kPatience),
              kPeerClosed);
}

}  // namespace
}  // namespace mv
