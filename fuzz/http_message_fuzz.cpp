// libFuzzer target: any bytes as an HTTP message. The reader's answer must
// not depend on how the bytes are cut into pieces, so the same input is fed
// whole and in pieces of a size the first byte picks, and the two readers
// must agree on the status, the second token and the declared body. (Bytes
// beyond the declared length belong to the body text only as far as they
// arrived in the completing piece, so they may differ.) The bytes after the
// header block also go through the chunked decoder, whole and in the same
// pieces, which must agree as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "net/http_message.h"

namespace {

std::optional<std::string_view> declaredBody(const mv::HttpMessage& message) {
    std::optional<std::string_view> body = message.body();
    if (body && message.contentLength() > 0) {
        body = body->substr(0, static_cast<size_t>(message.contentLength()));
    }
    return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    constexpr size_t kCap = 16 * 1024;
    const size_t piece = 1 + data[0] % 32;
    const auto* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t count = size - 1;

    mv::HttpMessage whole(kCap);
    whole.feed(bytes, count);
    mv::HttpMessage cut(kCap);
    for (size_t at = 0; at < count && cut.status() == mv::HttpReadStatus::Incomplete; at += piece) {
        cut.feed(bytes + at, count - at < piece ? count - at : piece);
    }
    if (whole.status() != cut.status() || whole.secondToken() != cut.secondToken() ||
        declaredBody(whole) != declaredBody(cut)) {
        std::abort();
    }
    if (whole.status() == mv::HttpReadStatus::Complete) {
        (void)whole.header("content-length");
        (void)whole.header("host");
        // The chunked decoder, too, must not care how the bytes are cut.
        const std::string_view after = whole.bytesAfterHeaders();
        const mv::ChunkedBody once = mv::decodeChunked(after, kCap);
        mv::ChunkedDecoder pieces(kCap);
        for (size_t at = 0; at < after.size(); at += piece) {
            pieces.feed(after.substr(at, piece));
        }
        if (once.status != pieces.status() ||
            (once.status == mv::ChunkedStatus::Complete &&
             (once.data != pieces.data() || once.consumed != pieces.consumed()))) {
            std::abort();
        }
    }
    return 0;
}
