/*
 * Lets a request read the metrics either for where its connection comes from or for the bearer
 * token it carries. mayReadMetrics tries the address first, through isLoopbackAddress, and looks
 * at the Authorization header only when that fails. isBearerToken checks the form of a text alone
 * and is not called on that path.
 */
#include "server/operations/metrics_access.h"

#include <algorithm>

#include "common/text.h"
#include "platform/address.h"
#include "server/site/web_form.h"

namespace mv::server {
namespace {

constexpr std::string_view kBearer = "Bearer ";

bool isToken68Char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

}  // namespace

bool isBearerToken(std::string_view text, size_t minChars) {
    if (text.size() < minChars || text.size() > kMaxBearerTokenChars) {
        return false;
    }
    // For "ab==" this is 4 - 1 - 1 = 2. With no other character find_last_not_of gives npos, and
    // the unsigned subtraction wraps round to the size itself.
    const size_t padding = text.size() - text.find_last_not_of('=') - 1;
    if (padding == text.size()) {
        return false;  // nothing but '='
    }
    text.remove_suffix(padding);
    return std::all_of(text.begin(), text.end(), isToken68Char);
}

bool isLoopbackAddress(const std::string& address) {
    if (const auto v4 = parseIpv4Address(address)) {
        return (*v4)[0] == 127;
    }
    const auto v6 = parseIpv6Address(address);
    if (!v6) {
        return false;
    }
    if (isV4MappedAddress(*v6)) {
        // A mapped address keeps its IPv4 part in the last four bytes, so byte 12 is the first
        // octet.
        return (*v6)[12] == 127;
    }
    return std::all_of(v6->begin(), v6->end() - 1, [](uint8_t b) { return b == 0; }) &&
           v6->back() == 1;
}

bool mayReadMetrics(const Request& request, const std::string& token) {
    if (!request.forwarded && isLoopbackAddress(request.peer)) {
        return true;
    }
    if (token.empty()) {
        return false;
    }
    const auto authorization = request.header("authorization");
    if (!authorization || authorization->size() <= kBearer.size() ||
        !equalsIgnoreCase(authorization->substr(0, kBearer.size()), kBearer)) {
        return false;
    }
    // Hashed first, so that the comparison takes as long whatever the
    // lengths: nothing about the token shows in how soon a guess fails.
    return sameToken(sha256Hex(authorization->substr(kBearer.size())), sha256Hex(token));
}

}  // namespace mv::server
