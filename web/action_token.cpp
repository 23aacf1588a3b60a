#include "web/action_token.h"

#include <array>
#include <cstdint>

#include "platform/random.h"

namespace mv {
namespace {

bool sameInConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Differences are gathered instead of returned at once, so the loop runs to the end wherever
    // the first one lies.
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return differ == 0;
}

}  // namespace

std::string drawActionToken() {
    std::array<uint8_t, kActionTokenBytes> bytes{};
    if (fillSystemRandom(bytes.data(), bytes.size()) != 0) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    token.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        // High half first: 0x3A becomes "3a".
        token += kHex[b >> 4];
        token += kHex[b & 0x0F];
    }
    return token;
}

std::string actionTokenQuery(std::string_view token) {
    std::string query = "&";
    query.append(kActionTokenParameter).append("=").append(token);
    return query;
}

bool targetCarriesToken(std::string_view target, std::string_view token) {
    if (token.empty()) {
        return false;
    }
    const size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return false;
    }
    // In "/kick?5&token=ab" the first parameter, "5", has no "=" and is passed over; the second is
    // compared.
    std::string_view rest = target.substr(question + 1);
    bool found = false;
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view parameter = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        const size_t equals = parameter.find('=');
        if (equals == std::string_view::npos ||
            parameter.substr(0, equals) != kActionTokenParameter) {
            continue;
        }
        // The comparison stands left of ||, so it still runs after an earlier match.
        found = sameInConstantTime(parameter.substr(equals + 1), token) || found;
    }
    return found;
}

bool targetHasParameter(std::string_view target, std::string_view parameter) {
    const size_t question = target.find('?');
    if (question == std::string_view::npos) {
        return false;
    }
    std::string_view rest = target.substr(question + 1);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        if (rest.substr(0, amp) == parameter) {
            return true;
        }
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    }
    return false;
}

}  // namespace mv
