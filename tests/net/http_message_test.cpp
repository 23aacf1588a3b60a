/*
 * Checks an HTTP parser and a chunked-body decoder that both take input in pieces, mostly by
 * running tables of literal bytes with the expected outcome. The HttpMessage tests build a fresh
 * message per run, push the bytes through feed() and then read status, token, headers or body.
 * feedAll() does the pushing wherever the way the bytes are cut must not matter. The chunked tests
 * first pin decodeChunked() on whole inputs, then hold ChunkedDecoder to the same results for
 * every cut.
 */
#include "net/http_message.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mv {
namespace {

using S = HttpReadStatus;
using namespace std::string_literals;

// 1048576 bytes, far above the longest input in the tables that use it, so TooLarge cannot mix
// with the outcomes they test. The cap has a test of its own with tight values.
constexpr size_t kRoomy = 1 << 20;

// How the bytes of one message reach feed().
enum class Split { Whole, ByteByByte, Random };

// Holds its own copy of the token, so a result can be compared without reading the message again.
struct Fed {
    S status;
    std::string token;
    int32_t contentLength;
};

// Returns the status of the last feed() call, not of the call that first settled the message.
// Feeding goes on to the last byte even after a final status, so the callers' expectations also
// need that status to stay put. The seed matters for Split::Random alone.
Fed feedAll(HttpMessage& message, const std::string& bytes, Split split, unsigned seed) {
    S status = S::Incomplete;
    if (split == Split::Whole) {
        status = message.feed(bytes.data(), bytes.size());
    } else {
        std::mt19937 rng(seed);
        size_t at = 0;
        while (at < bytes.size()) {
            size_t n = 1;
            if (split == Split::Random) {
                // Zero is in the range on purpose of coverage: an empty piece goes to feed() too
                // and must change nothing. The loop still ends, because a draw of 0 leaves the
                // position as it is and the next draw tries again.
                n = std::uniform_int_distribution<size_t>(0, 7)(rng);
            }
            // Cuts the last piece to what is left: with 3 bytes to go, a draw of 7 feeds 3.
            n = std::min(n, bytes.size() - at);
            status = message.feed(bytes.data() + at, n);
            at += n;
        }
    }
    return Fed{status, std::string(message.secondToken()), message.contentLength()};
}

struct Case {
    const char* what;
    std::string bytes;
    S status;
    // Compared for every row, so the empty strings demand an empty token while a message is
    // Incomplete or Malformed. The rows need two spaces somewhere before the message's end, but
    // the token stops at the line end if that comes first: "GET /" followed by "Host: a" gives
    // "/", while "GET /" with no header is Malformed.
    std::string token;  // when Complete
    // Compared for every row, also for those that do not complete. A missing length and one of
    // letters both read as 0 and need no body. A negative one is kept as it is, so -5 stays
    // Incomplete however much body follows, and 99999999999 is held at 2147483647.
    int32_t contentLength;
};

const std::vector<Case>& cases() {
    // Built on the first call and kept, so the returned reference stays valid for the whole run.
    static const std::vector<Case> table = {
        {"plain request", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", S::Complete, "/x", 0},
        {"response gives the status code", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         S::Complete, "200", 2},
        {"lines ending in LF alone never complete", "GET / HTTP/1.1\nHost: a\n\n", S::Incomplete,
         "", 0},
        {"colon without a space", "GET / HTTP/1.1\r\nHost:a\r\n\r\n", S::Malformed, "", 0},
        // The name runs on over the line end to the next colon, so the
        // content-length line is swallowed into that long name.
        {"header line without a colon", "GET / HTTP/1.1\r\nNoColon\r\nContent-Length: 5\r\n\r\n",
         S::Complete, "/", 0},
        // An empty value ends at its own CR: the next line is a header of
        // its own, here a content length that the body has not yet met.
        {"empty value ends at its CR", "GET / HTTP/1.1\r\nX: \r\nContent-Length: 5\r\n\r\n",
         S::Incomplete, "", 5},
        {"empty value then a body", "POST /a HTTP/1.1\r\nX: \r\nContent-Length: 2\r\n\r\nhi",
         S::Complete, "/a", 2},
        {"empty value closes the block", "GET /b HTTP/1.1\r\nX: \r\n\r\n", S::Complete, "/b", 0},
        {"empty value CR without LF", "GET / HTTP/1.1\r\nX: \rY", S::Malformed, "", 0},
        {"content-length in capitals", "POST / HTTP/1.1\r\nCONTENT-LENGTH: 5\r\n\r\nhello",
         S::Complete, "/", 5},
        {"content-length in mixed case", "POST / HTTP/1.1\r\ncOnTeNt-LeNgTh: 5\r\n\r\nhello",
         S::Complete, "/", 5},
        {"content-length after two spaces", "POST / HTTP/1.1\r\nContent-Length:  5\r\n\r\nhello",
         S::Complete, "/", 5},
        {"content-length of letters", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", S::Complete,
         "/", 0},
        {"negative content-length is never reached",
         "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello there", S::Incomplete, "", -5},
        {"content-length too large for 32 bits saturates",
         "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nhi", S::Incomplete, "", 2147483647},
        {"first of two content-lengths counts",
         "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 10\r\n\r\nabc", S::Complete, "/",
         3},
        {"body still short", "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nabcde", S::Incomplete, "",
         6},
        {"no headers at all", "GET / HTTP/1.1\r\n\r\n", S::Complete, "/", 0},
        {"single space, second found in the host line", "GET /\r\nHost: a\r\n\r\n", S::Complete,
         "/", 0},
        {"single space and no other", "GET /\r\n\r\n", S::Malformed, "", 0},
        {"one space, in a header", "GET\r\nHost: a\r\n\r\n", S::Malformed, "", 0},
        {"start line CR without LF", "GET / HTTP/1.1\rX", S::Malformed, "", 0},
        {"value CR without LF", "GET / HTTP/1.1\r\nHost: a\rX", S::Malformed, "", 0},
        {"closing CR without LF", "GET / HTTP/1.1\r\nHost: a\r\n\rX", S::Malformed, "", 0},
        {"empty block CR without LF", "GET / HTTP/1.1\r\n\rX", S::Malformed, "", 0},
        {"target ends at the second space", "GET /a?b c d HTTP/1.1\r\n\r\n", S::Complete, "/a?b",
         0},
        // Bytes beyond the message's end decide nothing, however they arrive.
        {"spaces only beyond the message", "GET /\r\n\r\nx y z", S::Malformed, "", 0},
        {"POST with a body", "POST /report?5 HTTP/1.1\r\nContent-Length: 4\r\n\r\na=b&",
         S::Complete, "/report?5", 4},
    };
    return table;
}

// Each row runs 22 times: once whole, once byte by byte and with 20 random cuts. All of them must
// give the same status, token and length.
TEST(HttpMessage, StatusDoesNotDependOnHowTheBytesArrive) {
    for (const Case& c : cases()) {
        for (Split split : {Split::Whole, Split::ByteByByte, Split::Random}) {
            // The other two splits ignore the seed, so a second run would repeat the first.
            const unsigned seeds = split == Split::Random ? 20 : 1;
            for (unsigned seed = 1; seed <= seeds; ++seed) {
                HttpMessage message(kRoomy);
                const Fed fed = feedAll(message, c.bytes, split, seed);
                // Names the failing run. The split prints as its position in the enum: 0 whole, 1
                // byte by byte, 2 random.
                const std::string where = std::string(c.what) + " split " +
                                          std::to_string(static_cast<int>(split)) + " seed " +
                                          std::to_string(seed);
                EXPECT_EQ(fed.status, c.status) << where;
                // The stored status must agree with what the last feed() returned.
                EXPECT_EQ(message.status(), c.status) << where;
                EXPECT_EQ(fed.token, c.token) << where;
                EXPECT_EQ(fed.contentLength, c.contentLength) << where;
            }
        }
    }
}

// In the last row the s suffix keeps the NUL inside the string, so three body bytes arrive and
// meet the length of 3, yet the text ends at the NUL and gives "a". Without the suffix the literal
// would stop at the NUL and the message would stay Incomplete.
TEST(HttpMessage, BodyIsNoneWithoutLengthAndRunsToTheEndOrANul) {
    struct BodyCase {
        std::string bytes;
        // nullopt means no body at all, which is not the same as a body with empty text.
        std::optional<std::string> body;
    };
    const std::vector<BodyCase> table = {
        {"GET / HTTP/1.1\r\n\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", std::nullopt},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        // Extra bytes that arrive with the body stay part of its text.
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef", "abcdef"},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na\0b"s, "a"},
    };
    for (const BodyCase& c : table) {
        HttpMessage message(kRoomy);
        ASSERT_EQ(message.feed(c.bytes.data(), c.bytes.size()), S::Complete) << c.bytes;
        const auto body = message.body();
        // Stops the test on a mismatch, so when body is set below, c.body holds a value and may be
        // dereferenced.
        ASSERT_EQ(body.has_value(), c.body.has_value()) << c.bytes;
        if (body) {
            EXPECT_EQ(std::string(*body), *c.body) << c.bytes;
        }
    }
}

// One first message completes, the other is Malformed because its header has no space after the
// colon. The bytes sent next are a full valid request, so a parser that started over would show up
// as Complete with the token "/b".
TEST(HttpMessage, BytesAfterAFinalStatusAreIgnored) {
    for (const std::string& first :
         {"GET /a HTTP/1.1\r\n\r\n"s, "GET / HTTP/1.1\r\nHost:a\r\n\r\n"s}) {
        HttpMessage message(kRoomy);
        const S status = message.feed(first.data(), first.size());
        // Makes sure the second feed really comes after a final status; otherwise the comparison
        // below would prove nothing.
        ASSERT_NE(status, S::Incomplete);
        const std::string more = "GET /b HTTP/1.1\r\n\r\n";
        EXPECT_EQ(message.feed(more.data(), more.size()), status);
        EXPECT_EQ(message.secondToken(), status == S::Complete ? "/a" : "");
    }
}

// Names are stored in lower case and looked up exactly as given: "Host" finds nothing, and neither
// does the prefix "hos". Values lose the blanks and tabs around them, and a later colon, as in
// localhost:3060, stays part of the value.
TEST(HttpMessage, HeaderLookUpByLowerCasedName) {
    const std::string bytes =
        "GET / HTTP/1.1\r\nHost: localhost:3060\r\nX-Pad: \t spaced\t \r\n"
        "Origin: http://a\r\nORIGIN: http://b\r\nEmpty: x\r\n\r\n";
    HttpMessage message(kRoomy);
    ASSERT_EQ(message.feed(bytes.data(), bytes.size()), S::Complete);
    struct Look {
        const char* name;
        std::optional<std::string> value;
    };
    for (const Look& look : std::vector<Look>{{"host", "localhost:3060"},
                                              {"x-pad", "spaced"},
                                              {"origin", "http://a"},  // the first of two
                                              {"referer", std::nullopt},
                                              {"Host", std::nullopt},  // names are lower-cased
                                              {"hos", std::nullopt}}) {
        const auto value = message.header(look.name);
        ASSERT_EQ(value.has_value(), look.value.has_value()) << look.name;
        if (value) {
            EXPECT_EQ(std::string(*value), *look.value) << look.name;
        }
    }
}

// A header with an empty value must not hide the header after it: the
// cross-site refusal reads Sec-Fetch-Site, and a browser sends
// "Accept-Language: " (empty) right before it.
TEST(HttpMessage, EmptyValueDoesNotHideTheNextHeader) {
    struct Look {
        const char* what;
        std::string bytes;
        const char* name;
        // An empty string means the header is there with no value; nullopt would mean it was not
        // found.
        std::optional<std::string> value;
    };
    const std::vector<Look> table = {
        {"fetch site after an empty language",
         "GET /votekick?5 HTTP/1.1\r\nHost: localhost:3060\r\nAccept-Language: \r\n"
         "Sec-Fetch-Site: cross-site\r\n\r\n",
         "sec-fetch-site", "cross-site"},
        {"the empty value itself", "GET / HTTP/1.1\r\nAccept-Language: \r\nA: b\r\n\r\n",
         "accept-language", ""},
        {"origin after two empty values",
         "GET / HTTP/1.1\r\nX: \r\nY: \r\nOrigin: http://evil.example\r\n\r\n", "origin",
         "http://evil.example"},
        {"empty value last", "GET / HTTP/1.1\r\nA: b\r\nReferer: \r\n\r\n", "a", "b"},
    };
    for (const Look& c : table) {
        for (Split split : {Split::Whole, Split::ByteByByte, Split::Random}) {
            HttpMessage message(kRoomy);
            // One fixed seed gives a single repeatable random cut per row; the byte-by-byte run
            // already parts each CR from its LF.
            const Fed fed = feedAll(message, c.bytes, split, 3);
            ASSERT_EQ(fed.status, S::Complete) << c.what << " split " << static_cast<int>(split);
            const auto value = message.header(c.name);
            ASSERT_EQ(value.has_value(), c.value.has_value())
                << c.what << " split " << static_cast<int>(split);
            if (value) {
                EXPECT_EQ(std::string(*value), *c.value)
                    << c.what << " split " << static_cast<int>(split);
            }
        }
    }
}

// The cap counts every byte until the message completes; crossing it by one
// byte refuses the message, however the bytes arrive.
TEST(HttpMessage, SizeCapIsCrossedByOneByte) {
    // 50 bytes long: 18 for the start line, 20 for the length header, 2 for the blank line and 10
    // for the body. A cap of 50 therefore completes and 49 is TooLarge.
    const std::string request = "POST /r HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789";
    struct CapCase {
        std::string bytes;
        size_t cap;
        S status;
    };
    // Whatever comes first in the byte order decides, even when one feed() brings everything. With
    // "trailing" added, the message completes at byte 50 and the rest does not count. The bad
    // "Host:x" is met long before byte 4096, so that row is Malformed. A length of -1 is never
    // met, so its body runs into the cap.
    const std::vector<CapCase> table = {
        {request, request.size(), S::Complete},
        {request, request.size() - 1, S::TooLarge},
        {request + "trailing", request.size(), S::Complete},
        {std::string(5000, 'A'), 4096, S::TooLarge},  // a start line that never ends
        {"GET / HTTP/1.1\r\nHost:x" + std::string(5000, 'A'), 4096, S::Malformed},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n" + std::string(5000, 'A'), 4096,
         S::TooLarge},
    };
    for (const CapCase& c : table) {
        for (Split split : {Split::Whole, Split::ByteByByte, Split::Random}) {
            HttpMessage message(c.cap);
            const Fed fed = feedAll(message, c.bytes, split, 7);
            EXPECT_EQ(fed.status, c.status) << c.bytes.substr(0, 40) << " cap " << c.cap
                                            << " split " << static_cast<int>(split);
            // The status alone would not show a parser that stores a whole oversized piece before
            // refusing it, so the stored size is checked as well.
            EXPECT_LE(message.bytesAfterHeaders().size(), c.cap);
        }
    }
}

TEST(DecodeChunked, CompleteBodies) {
    struct ChunkCase {
        std::string bytes;
        std::string data;
        // Counts the framing as well as the data, through the blank line after the trailers. For
        // the first row that is 3 + 5 + 2 + 3 + 2 = 15. Bytes after the body, such as NEXT, are
        // left out.
        size_t consumed;
    };
    const std::vector<ChunkCase> table = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello", 15},
        {"3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", "abc0123456789", 28},
        {"a;name=value\r\n0123456789\r\n0 ; last\r\n\r\n", "0123456789", 38},
        {"2 \r\nhi\r\n0\r\nTrailer: x\r\nMore: y\r\n\r\nNEXT", "hi", 34},
        {"0\r\n\r\n", "", 5},
        {"1\r\n\0\r\n0\r\n\r\n"s, "\0"s, 11},
    };
    for (const ChunkCase& c : table) {
        const ChunkedBody out = decodeChunked(c.bytes, 1024);
        EXPECT_EQ(out.status, ChunkedStatus::Complete) << c.bytes;
        EXPECT_EQ(out.data, c.data) << c.bytes;
        EXPECT_EQ(out.consumed, c.consumed) << c.bytes;
    }
}

// A body cut anywhere is Incomplete, never Malformed: the caller reads on.
TEST(DecodeChunked, EveryPrefixIsIncomplete) {
    // 32 bytes. After 19 the nine data bytes are all in, and after 24 the zero-size chunk as well,
    // but the body is complete only with the blank line that ends the trailers.
    const std::string bytes = "4;x\r\nWiki\r\n5\r\npedia\r\n0\r\nT: v\r\n\r\n";
    for (size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_EQ(decodeChunked(bytes.substr(0, n), 1024).status, ChunkedStatus::Incomplete) << n;
    }
    EXPECT_EQ(decodeChunked(bytes, 1024).data, "Wikipedia");
}

// The limit is inclusive and covers the sum of the chunks: 5 bytes pass a limit of 5, while 3 + 3
// do not. The row of twenty f digits sets the largest possible limit, so only noticing the
// overflow can refuse it; a size that wrapped round would equal the limit and pass.
TEST(DecodeChunked, MalformedAndTooLarge) {
    struct BadCase {
        std::string bytes;
        size_t maxData;
        ChunkedStatus status;
    };
    const std::vector<BadCase> table = {
        {"zz\r\n", 1024, ChunkedStatus::Malformed},
        {"\r\n", 1024, ChunkedStatus::Malformed},
        {"5x\r\nhello\r\n0\r\n\r\n", 1024, ChunkedStatus::Malformed},
        {"5\r\nhelloXX0\r\n\r\n", 1024, ChunkedStatus::Malformed},
        {"5\r\nhello\r\n0\r\n\r\n", 5, ChunkedStatus::Complete},
        {"5\r\nhello\r\n0\r\n\r\n", 4, ChunkedStatus::TooLarge},
        {"3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5, ChunkedStatus::TooLarge},
        {"ffffffffffffffffffff\r\n", static_cast<size_t>(-1), ChunkedStatus::TooLarge},
    };
    for (const BadCase& c : table) {
        EXPECT_EQ(decodeChunked(c.bytes, c.maxData).status, c.status) << c.bytes;
    }
}

// The decoder keeps its place between pieces: cut anywhere, in two pieces
// or in pieces of any one size, it reaches the same status, data and
// consumed count as the whole bytes at once, and the right ones.
TEST(ChunkedDecoder, SameResultForEveryCut) {
    struct CutCase {
        std::string bytes;
        size_t maxData;
        ChunkedStatus status;
        std::string data;  // when Complete
        size_t consumed;   // when Complete
    };
    // Several rows place a CR where it ends nothing: inside a chunk extension, at the start of a
    // trailer line, and as the one data byte. Right after the size, however, a CR must be followed
    // by LF, so "5" with two CRs is Malformed.
    const std::vector<CutCase> table = {
        {"4;x\r\nWiki\r\n5\r\npedia\r\n0\r\nT: v\r\n\r\n", 1024, ChunkedStatus::Complete,
         "Wikipedia", 32},
        {"a;n=\r\rv\r\n0123456789\r\n0 ; last\r\n\r\nNEXT", 1024, ChunkedStatus::Complete,
         "0123456789", 33},
        {"2 \t\r\nhi\r\n0\r\n\rX\r\n\r\n", 1024, ChunkedStatus::Complete, "hi", 18},
        {"1\r\n\r\r\n0\r\n\r\n", 1024, ChunkedStatus::Complete, "\r", 11},
        {"3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 6, ChunkedStatus::Complete, "abcdef", 21},
        {"3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5, ChunkedStatus::TooLarge, "", 0},
        {"5x\r\nhello\r\n0\r\n\r\n", 1024, ChunkedStatus::Malformed, "", 0},
        {"5\r\nhelloXX0\r\n\r\n", 1024, ChunkedStatus::Malformed, "", 0},
        {"5\r\rhello\r\n0\r\n\r\n", 1024, ChunkedStatus::Malformed, "", 0},
        {";\r\n", 1024, ChunkedStatus::Malformed, "", 0},
        {"5\r\nhel", 1024, ChunkedStatus::Incomplete, "", 0},
    };
    for (const CutCase& c : table) {
        // The whole-input result is checked against the table first and then serves as the
        // reference for the cuts, so an error common to both ways still fails.
        const ChunkedBody whole = decodeChunked(c.bytes, c.maxData);
        ASSERT_EQ(whole.status, c.status) << c.bytes;
        if (c.status == ChunkedStatus::Complete) {
            EXPECT_EQ(whole.data, c.data) << c.bytes;
            EXPECT_EQ(whole.consumed, c.consumed) << c.bytes;
        }
        // Data and consumed count are compared for Complete alone; for the other statuses the test
        // asks nothing of them.
        const auto same = [&](const ChunkedDecoder& cut, const std::string& how) {
            EXPECT_EQ(cut.status(), whole.status) << c.bytes << how;
            if (whole.status == ChunkedStatus::Complete) {
                EXPECT_EQ(cut.data(), whole.data) << c.bytes << how;
                EXPECT_EQ(cut.consumed(), whole.consumed) << c.bytes << how;
            }
        };
        // Both ends are included, so the first or the second piece is empty once. substr() at
        // exactly the size is allowed and gives an empty view.
        for (size_t at = 0; at <= c.bytes.size(); ++at) {
            ChunkedDecoder cut(c.maxData);
            cut.feed(std::string_view(c.bytes).substr(0, at));
            // Some cuts fall after the outcome is settled. In the NEXT row, a cut at 33 completes
            // in the first piece, and the four bytes fed here must change neither data nor count.
            cut.feed(std::string_view(c.bytes).substr(at));
            same(cut, " cut at " + std::to_string(at));
        }
        // Size 1 parts every CR from its LF; the largest size is a single feed of everything.
        for (size_t piece = 1; piece <= c.bytes.size(); ++piece) {
            ChunkedDecoder cut(c.maxData);
            for (size_t at = 0; at < c.bytes.size(); at += piece) {
                // substr() shortens the last piece by itself: 6 bytes in pieces of 4 are fed as 4
                // and 2.
                cut.feed(std::string_view(c.bytes).substr(at, piece));
            }
            same(cut, " pieces of " + std::to_string(piece));
        }
    }
}

}  // namespace
}  // namespace mv
