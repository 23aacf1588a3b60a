// HttpMessage: the incremental reader of every HTTP message the tool
// receives (browser requests, ban-service and update replies). The caller
// feeds the bytes as they arrive; the reader walks the header block with a
// table-driven state machine, takes the body length from content-length and
// says after every piece whether the message is complete. It never touches
// a socket. Plus decodeChunked(), for replies sent with
// "Transfer-Encoding: chunked", which HttpMessage itself does not decode.
//
// Threads: an HttpMessage belongs to the thread that receives the message.
// decodeChunked() is a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

enum class HttpReadStatus : uint8_t {
    Complete = 0,
    Malformed = 1,
    Incomplete = 2,
    // The message did not complete within the caller's size cap.
    TooLarge = 3,
};

class HttpMessage {
public:
    // A message that is not complete after `maxBytes` bytes is TooLarge, so
    // the buffer never grows past the cap. The reader adds no other limit.
    explicit HttpMessage(size_t maxBytes);
    HttpMessage(const HttpMessage&) = delete;
    HttpMessage& operator=(const HttpMessage&) = delete;

    // Appends the bytes and advances the parse. Once the result is anything
    // but Incomplete it never changes again and later bytes are dropped. The
    // result does not depend on how the bytes are divided into pieces.
    HttpReadStatus feed(const char* bytes, size_t count);
    HttpReadStatus status() const { return status_; }

    // The second token of the start line: a request's target, a response's
    // status code. Empty unless the message is Complete.
    std::string_view secondToken() const;
    // None when the content length is 0; otherwise the text from the first
    // byte after the header block up to the end of what was fed or the
    // first NUL byte, whichever comes first.
    std::optional<std::string_view> body() const;
    // Every byte fed after the header block (none before it is complete).
    std::string_view bytesAfterHeaders() const;
    int32_t contentLength() const { return contentLength_; }

    // The value of the first header whose lower-cased name equals
    // `lowerName`, without surrounding blanks; none when there is no such
    // header. Meaningful once the header block is complete.
    std::optional<std::string_view> header(std::string_view lowerName) const;

private:
    void parse();
    void lookUpContentLength();
    bool splitStartLine();

    size_t maxBytes_;
    // Every byte fed, rewritten in place (lower-cased names, NULs at the
    // ends of the start line, names and values). std::string keeps a NUL
    // after the last byte, so a text at any index ends at the next NUL.
    std::string buffer_;
    size_t position_ = 0;
    uint8_t state_ = 0;
    size_t nameStart_ = 0;
    std::vector<size_t> headerNames_;
    int32_t contentLength_ = 0;
    size_t bodyStart_ = 0;
    size_t tokenStart_ = 0;
    HttpReadStatus status_ = HttpReadStatus::Incomplete;
};

enum class ChunkedStatus : uint8_t { Complete = 0, Malformed = 1, Incomplete = 2, TooLarge = 3 };

// Decodes a chunked body from the bytes that follow the header block: chunk
// sizes in hex (extensions after ";" ignored), CR LF after every size line
// and every chunk, a last chunk of size 0, optional trailer lines, and an
// empty line. The bytes may come in pieces of any size; each byte is looked
// at once, so the cost is linear in the reply however it is cut, and the
// final status does not depend on the cut. TooLarge when the decoded data
// would exceed `maxData`. A framing fault is Malformed as soon as its byte
// arrives.
class ChunkedDecoder {
public:
    explicit ChunkedDecoder(size_t maxData);

    // Takes the next bytes. Once the result is anything but Incomplete it
    // never changes again; bytes after the end of the body (or after a
    // fault) are not taken.
    ChunkedStatus feed(std::string_view bytes);
    ChunkedStatus status() const { return status_; }
    // The data decoded so far; whole once Complete.
    const std::string& data() const { return data_; }
    // Bytes taken up by the chunked body so far: when Complete, the whole
    // body, trailers and closing empty line included.
    size_t consumed() const { return consumed_; }

private:
    enum class Phase : uint8_t {
        SizeFirst,     // the first byte of a size line: a hex digit
        SizeDigits,    // more digits, blanks, ";" or the CR
        SizeBlanks,    // blanks after the digits
        Extension,     // after ";", up to CR LF
        ExtensionCr,   // a CR inside an extension
        SizeLf,        // the size line's CR was seen
        Data,          // inside a chunk's data
        DataCr,        // the CR after a chunk's data
        DataLf,        // the LF after a chunk's data
        TrailerStart,  // at the start of a trailer line or the closing line
        Trailer,       // inside a trailer line
        TrailerCr,     // a CR inside a trailer line
        ClosingLf,     // the closing empty line's CR was seen
    };

    ChunkedStatus fail(ChunkedStatus status);
    // The size line has ended: on to the data, or to the trailers after the
    // last chunk.
    ChunkedStatus endSizeLine();

    size_t maxData_;
    ChunkedStatus status_ = ChunkedStatus::Incomplete;
    Phase phase_ = Phase::SizeFirst;
    uint64_t size_ = 0;  // the chunk size being read, then its bytes left
    std::string data_;
    size_t consumed_ = 0;
};

struct ChunkedBody {
    ChunkedStatus status = ChunkedStatus::Incomplete;
    // The decoded data; whole only when Complete.
    std::string data;
    // Bytes of the input taken up by the chunked body, trailers and closing
    // empty line included (when Complete).
    size_t consumed = 0;
};

// ChunkedDecoder over one whole piece of bytes. Incomplete when the bytes
// stop early.
ChunkedBody decodeChunked(std::string_view bytes, size_t maxData);

}  // namespace mv
