// The header block is walked by a transition table: rows of (state, byte or
// "any", next state, actions), searched in order, the specific row of a
// state before its "any" row; a byte that no row takes fails the message.
// The rows are compiled once into a dense state x byte table, so each byte
// costs one look-up, and the walk resumes where the last piece ended: every
// header byte is examined once however the bytes arrive.
//
// The reader knows one header, content-length, and one thing about the
// start line, its second token. Everything else is for the caller.
#include "web/http_message.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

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

constexpr std::array<Row, 17> kRows{{
    {0, CR, 1, kZero},             // inside the start line
    {0, kAny, 0, 0},               //
    {1, LF, 2, 0},                 // the start line's CR was seen
    {2, CR, 3, 0},                 // at the first header line
    {2, kAny, 4, kLower | kName},  //
    {3, LF, 11, kBodyNext},        // the CR of an empty header block
    {4, ':', 5, kZero},            // inside a header name
    {4, kAny, 4, kLower},          //
    {5, ' ', 6, 0},                // the colon after a name
    {6, kAny, 7, 0},               // at the first byte of a value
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

ChunkedBody decodeChunked(std::string_view bytes, size_t maxData) {
    ChunkedBody out;
    size_t pos = 0;
    const auto lineEnd = [&](size_t from) { return bytes.find("\r\n", from); };
    for (;;) {
        const size_t end = lineEnd(pos);
        if (end == std::string_view::npos) {
            out.status = ChunkedStatus::Incomplete;
            return out;
        }
        const std::string_view line = bytes.substr(pos, end - pos);
        size_t i = 0;
        uint64_t size = 0;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            int digit = -1;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                break;
            }
            size = size * 16 + static_cast<uint64_t>(digit);
            if (size > maxData || size > (std::numeric_limits<uint64_t>::max() >> 4)) {
                out.status = ChunkedStatus::TooLarge;
                return out;
            }
        }
        if (i == 0) {
            out.status = ChunkedStatus::Malformed;
            return out;
        }
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i < line.size() && line[i] != ';') {
            out.status = ChunkedStatus::Malformed;
            return out;
        }
        pos = end + 2;
        if (size == 0) {
            // Trailer lines up to the empty line that ends the body.
            for (;;) {
                const size_t trailerEnd = lineEnd(pos);
                if (trailerEnd == std::string_view::npos) {
                    out.status = ChunkedStatus::Incomplete;
                    return out;
                }
                const bool empty = trailerEnd == pos;
                pos = trailerEnd + 2;
                if (empty) {
                    out.status = ChunkedStatus::Complete;
                    out.consumed = pos;
                    return out;
                }
            }
        }
        if (size > maxData - out.data.size()) {
            out.status = ChunkedStatus::TooLarge;
            return out;
        }
        if (bytes.size() - pos < size + 2) {
            out.data.append(bytes.substr(pos, std::min<size_t>(size, bytes.size() - pos)));
            out.status = ChunkedStatus::Incomplete;
            return out;
        }
        out.data.append(bytes.substr(pos, size));
        pos += size;
        if (bytes.substr(pos, 2) != "\r\n") {
            out.status = ChunkedStatus::Malformed;
            return out;
        }
        pos += 2;
    }
}

}  // namespace mv
