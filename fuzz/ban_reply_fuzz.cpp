// libFuzzer target: a ban-service reply as it arrives on the socket. The
// first byte picks the size of the pieces it is fed in; the rest is the
// reply. Whatever the bytes, reading must end in a status without a crash,
// leak or read past a buffer, and the body goes through the XML parser, the
// element search and the value conversions of both operations, and through
// the JSON standing API's reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bansvc/soap.h"
#include "bansvc/standing_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t piece = 1 + data[0] % 64;
    const auto* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t count = size - 1;

    mv::SoapReply reply(64 * 1024);
    for (size_t at = 0; at < count && reply.status() == mv::ReplyStatus::Incomplete; at += piece) {
        reply.feed(bytes + at, count - at < piece ? count - at : piece);
    }
    if (reply.status() == mv::ReplyStatus::Complete) {
        (void)mv::readAddInfractionReply(reply.body());
        (void)mv::readBanListReply(reply.body());
        (void)mv::readStandingReply(reply.body());
    }
    // The bytes taken as a body by themselves reach the XML side directly.
    const std::string_view text(bytes, count);
    (void)mv::readAddInfractionReply(text);
    (void)mv::readBanListReply(text);
    (void)mv::readStandingReply(text);
    (void)mv::parseUInt64(text);
    (void)mv::parseUInt32(text);
    (void)mv::parseBool(text);
    return 0;
}
