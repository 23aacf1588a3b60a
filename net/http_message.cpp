// The header block is walked by a transition table: rows of (state, byte or
// "any", next state, actions), searched in order, the specific row of a
// state before its "any" row; a byte that no row takes fails the message.
// The rows are compiled once into a dense state x byte table, so each byte
// costs one look-up, and the walk resumes where the last piece ended: every
// header byte is examined once however the bytes arrive.
//
// The reader knows one header, content-length, and one thing about the
// start line, its second token. Everything else is for the caller.
#include "net/http_message.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "common/text.h"

namespace mv {
namespace {

enum Action : uint8_t {
    kLower = 1,      // L: lower-case the byte in place
    kZero = 2,       // Z: overwrite the byte with NUL
    kName = 4,       // N: a header name starts at this byte
    kRecord = 8,     // R: the header's value has ended; remember its name
    kBodyNext = 16,  // B: the body starts after this byte
};

constexpr int kAny = -1;
constexpr uint8_t kHeadersDone = 11;
constexpr uint8_t kFailed = 12;
constexpr size_t kStates = 13;

struct Row {
    uint8_t state;
    int byte;
    uint8_t next;
    uint8_t actions;
};

constexpr char CR = '\r';
constexpr char LF = '\n';

constexpr std::array<Row, 18> kRows{{
    {0, CR, 1, kZero},             // inside the start line
    {0, kAny, 0, 0},               //
    {1, LF, 2, 0},                 // the start line's CR was seen
    {2, CR, 3, 0},                 // at the first header line
    {2, kAny, 4, kLower | kName},  //
    {3, LF, 11, kBodyNext},        // the CR of an empty header block
    {4, ':', 5, kZero},            // inside a header name
    {4, kAny, 4, kLower},          //
    {5, ' ', 6, 0},                // the colon after a name
    {6, CR, 8, kZero | kRecord},   // at the first byte of a value: an empty
    {6, kAny, 7, 0},               //   value ends at its own CR
    {7, CR, 8, kZero | kRecord},   // inside a value
    {7, kAny, 7, 0},               //
    {8, LF, 9, 0},                 // the value's CR was seen
    {9, CR, 10, 0},                // at a further header line
    {9, kAny, 4, kLower | kName},  //
    {10, LF, 11, kBodyNext},       // the CR of the closing empty line
    {12, kAny, 12, 0},             // failed; takes in everything
}};

struct Cell {
    uint8_t next;
    uint8_t actions;
};
using Table = std::array<std::array<Cell, 256>, kStates>;

constexpr Table compile() {
    Table table{};
    for (size_t state = 0; state < kStates; ++state) {
        for (int byte = 0; byte < 256; ++byte) {
            Cell cell{kFailed, 0};
            for (const Row& row : kRows) {
                if (row.state == state && (row.byte == byte || row.byte == kAny)) {
                    cell = Cell{row.next, row.actions};
                    break;
                }
            }
            table[state][static_cast<size_t>(byte)] = cell;
        }
    }
    return table;
}

constexpr Table kTable = compile();

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Leading white space, an optional sign, then decimal digits up to the first
// other byte; no digits give 0. Saturates instead of overflowing.
int32_t readDecimal(const char* text) {
    while (isCSpace(*text)) {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    int64_t value = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = std::min(value * 10 + (*text - '0'), kLimit);
    }
    value = negative ? -value : std::min(value, kLimit - 1);
    return static_cast<int32_t>(value);
}

std::string_view textAt(const std::string& buffer, size_t index) {
    return std::string_view(buffer.c_str() + index);
}

}  // namespace

HttpMessage::HttpMessage(size_t maxBytes) : maxBytes_(maxBytes) {}

HttpReadStatus HttpMessage::feed(const char* bytes, size_t count) {
    if (status_ != HttpReadStatus::Incomplete) {
        return status_;
    }
    buffer_.append(bytes, std::min(count, maxBytes_ - buffer_.size()));
    if (state_ < kHeadersDone) {
        parse();
    }
    if (state_ == kFailed) {
        status_ = HttpReadStatus::Malformed;
        return status_;
    }
    if (state_ == kHeadersDone) {
        // Compared as unsigned 32-bit: a negative length is never reached.
        const auto have = static_cast<uint64_t>(buffer_.size() - bodyStart_);
        const auto need = static_cast<uint64_t>(static_cast<uint32_t>(contentLength_));
        if (contentLength_ == 0 || have >= need) {
            status_ = splitStartLine() ? HttpReadStatus::Complete : HttpReadStatus::Malformed;
            return status_;
        }
    }
    if (buffer_.size() >= maxBytes_) {
        status_ = HttpReadStatus::TooLarge;
    }
    return status_;
}

void HttpMessage::parse() {
    for (size_t i = position_; i < buffer_.size(); ++i) {
        char& byte = buffer_[i];
        const Cell cell = kTable[state_][static_cast<uint8_t>(byte)];
        if ((cell.actions & kLower) != 0 && byte >= 'A' && byte <= 'Z') {
            byte = static_cast<char>(byte - 'A' + 'a');
        }
        if ((cell.actions & kZero) != 0) {
            byte = '\0';
        }
        if ((cell.actions & kName) != 0) {
            nameStart_ = i;
        }
        if ((cell.actions & kRecord) != 0) {
            headerNames_.push_back(nameStart_);
        }
        if ((cell.actions & kBodyNext) != 0) {
            bodyStart_ = i + 1;
        }
        state_ = cell.next;
        if (state_ == kHeadersDone) {
            lookUpContentLength();
            break;
        }
        if (state_ == kFailed) {
            break;
        }
    }
    position_ = buffer_.size();
}

void HttpMessage::lookUpContentLength() {
    static constexpr std::string_view kName = "content-length";
    for (size_t name : headerNames_) {
        if (textAt(buffer_, name) == kName) {
            // The name, the NUL that was its colon and the one space.
            contentLength_ = readDecimal(buffer_.c_str() + name + kName.size() + 2);
            return;
        }
    }
}

bool HttpMessage::splitStartLine() {
    // Only the message's own bytes are searched: bytes fed beyond its end
    // must not decide whether it is well formed, or the result would depend
    // on how the pieces fell.
    const size_t end =
        std::min(buffer_.size(), bodyStart_ + static_cast<size_t>(std::max(contentLength_, 0)));
    const size_t first = std::string_view(buffer_).substr(0, end).find(' ');
    if (first == std::string_view::npos) {
        return false;
    }
    const size_t second = std::string_view(buffer_).substr(0, end).find(' ', first + 1);
    if (second == std::string_view::npos) {
        return false;
    }
    buffer_[first] = '\0';
    buffer_[second] = '\0';
    tokenStart_ = first + 1;
    return true;
}

std::string_view HttpMessage::secondToken() const {
    if (status_ != HttpReadStatus::Complete) {
        return {};
    }
    return textAt(buffer_, tokenStart_);
}

std::optional<std::string_view> HttpMessage::body() const {
    if (status_ != HttpReadStatus::Complete || contentLength_ == 0) {
        return std::nullopt;
    }
    return textAt(buffer_, bodyStart_);
}

std::string_view HttpMessage::bytesAfterHeaders() const {
    if (state_ != kHeadersDone) {
        return {};
    }
    return std::string_view(buffer_).substr(bodyStart_);
}

std::optional<std::string_view> HttpMessage::header(std::string_view lowerName) const {
    if (state_ != kHeadersDone) {
        return std::nullopt;
    }
    for (size_t name : headerNames_) {
        if (textAt(buffer_, name) != lowerName) {
            continue;
        }
        std::string_view value = textAt(buffer_, name + lowerName.size() + 2);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        return value;
    }
    return std::nullopt;
}

ChunkedDecoder::ChunkedDecoder(size_t maxData) : maxData_(maxData) {}

ChunkedStatus ChunkedDecoder::fail(ChunkedStatus status) {
    status_ = status;
    return status_;
}

ChunkedStatus ChunkedDecoder::endSizeLine() {
    if (size_ == 0) {
        phase_ = Phase::TrailerStart;
    } else if (size_ > maxData_ - data_.size()) {
        return fail(ChunkedStatus::TooLarge);
    } else {
        phase_ = Phase::Data;
    }
    return status_;
}

ChunkedStatus ChunkedDecoder::feed(std::string_view bytes) {
    size_t i = 0;
    while (status_ == ChunkedStatus::Incomplete && i < bytes.size()) {
        if (phase_ == Phase::Data) {
            // Chunk data is copied in one piece, not byte by byte.
            const size_t take = static_cast<size_t>(
                std::min<uint64_t>(size_, static_cast<uint64_t>(bytes.size() - i)));
            data_.append(bytes.substr(i, take));
            i += take;
            consumed_ += take;
            size_ -= take;
            if (size_ == 0) {
                phase_ = Phase::DataCr;
            }
            continue;
        }
        const char c = bytes[i++];
        ++consumed_;
        switch (phase_) {
            case Phase::SizeFirst:
            case Phase::SizeDigits: {
                const int digit = hexDigitValue(c);
                if (digit >= 0) {
                    if (size_ > (std::numeric_limits<uint64_t>::max() >> 4)) {
                        return fail(ChunkedStatus::TooLarge);
                    }
                    size_ = size_ * 16 + static_cast<uint64_t>(digit);
                    if (size_ > maxData_) {
                        return fail(ChunkedStatus::TooLarge);
                    }
                    phase_ = Phase::SizeDigits;
                    break;
                }
                if (phase_ == Phase::SizeFirst) {
                    return fail(ChunkedStatus::Malformed);
                }
                [[fallthrough]];
            }
            case Phase::SizeBlanks:
                if (c == ' ' || c == '\t') {
                    phase_ = Phase::SizeBlanks;
                } else if (c == ';') {
                    phase_ = Phase::Extension;
                } else if (c == CR) {
                    phase_ = Phase::SizeLf;
                } else {
                    return fail(ChunkedStatus::Malformed);
                }
                break;
            case Phase::Extension:
            case Phase::ExtensionCr:
                if (c == LF && phase_ == Phase::ExtensionCr) {
                    if (endSizeLine() != ChunkedStatus::Incomplete) {
                        return status_;
                    }
                } else {
                    phase_ = c == CR ? Phase::ExtensionCr : Phase::Extension;
                }
                break;
            case Phase::SizeLf:
                if (c != LF) {
                    return fail(ChunkedStatus::Malformed);
                }
                if (endSizeLine() != ChunkedStatus::Incomplete) {
                    return status_;
                }
                break;
            case Phase::Data:
                break;  // handled above
            case Phase::DataCr:
                if (c != CR) {
                    return fail(ChunkedStatus::Malformed);
                }
                phase_ = Phase::DataLf;
                break;
            case Phase::DataLf:
                if (c != LF) {
                    return fail(ChunkedStatus::Malformed);
                }
                phase_ = Phase::SizeFirst;
                size_ = 0;
                break;
            case Phase::TrailerStart:
                phase_ = c == CR ? Phase::ClosingLf : Phase::Trailer;
                break;
            case Phase::Trailer:
            case Phase::TrailerCr:
                if (c == LF && phase_ == Phase::TrailerCr) {
                    phase_ = Phase::TrailerStart;
                } else {
                    phase_ = c == CR ? Phase::TrailerCr : Phase::Trailer;
                }
                break;
            case Phase::ClosingLf:
                if (c == LF) {
                    status_ = ChunkedStatus::Complete;
                } else {
                    // "CR x": a trailer line that starts with a CR.
                    phase_ = c == CR ? Phase::TrailerCr : Phase::Trailer;
                }
                break;
        }
    }
    return status_;
}

ChunkedBody decodeChunked(std::string_view bytes, size_t maxData) {
    ChunkedDecoder decoder(maxData);
    decoder.feed(bytes);
    ChunkedBody out;
    out.status = decoder.status();
    out.data = decoder.data();
    out.consumed = decoder.consumed();
    return out;
}

}  // namespace mv
