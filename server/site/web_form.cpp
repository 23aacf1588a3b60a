/*
 * Turns raw request text into checked values and makes the tokens that are compared with it.
 * FormFields::parse splits a body or query into pairs and passes each half through percentDecode;
 * get, text and has then search the stored list in order. The other readers work straight on a
 * Request or a string, and report bad input through an empty optional or false instead of
 * throwing. The hashing and random helpers share toHex and call ensureSodium first, which is the
 * one place here that throws on its own account.
 */
#include "server/site/web_form.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "common/text.h"
#include "platform/address.h"

namespace mv::server {
namespace {

// sodium_bin2hex also writes a terminating NUL, so the buffer has one char more than the two per
// byte, and pop_back removes it. 32 bytes need 65 chars and give a 64-digit string.
std::string toHex(const unsigned char* data, size_t size) {
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), data, size);
    hex.pop_back();
    return hex;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0 (2 < 3),
            // while "%4" is refused before text[i + 2] could be read.
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = hexDigitValue(text[i + 1]);
            const int low = hexDigitValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Splits on '&' and '=' before decoding, so an escaped %26 or %3D stays part of the name or value.
// "a=1&&b" gives a = "1" and b = "", because the empty pair is skipped and a pair without '=' has
// an empty value.
FormFields FormFields::parse(std::string_view encoded) {
    FormFields form;
    size_t start = 0;
    // The cap counts stored fields, so empty or undecodable pairs do not use it up. The last pair
    // sets end to the size, which makes start one larger and ends the loop.
    while (start <= encoded.size() && form.fields_.size() < kMaxFormFields) {
        size_t end = encoded.find('&', start);
        if (end == std::string_view::npos) {
            end = encoded.size();
        }
        const std::string_view pair = encoded.substr(start, end - start);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            const std::string_view rawName = pair.substr(0, eq);
            const std::string_view rawValue =
                eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
            auto name = percentDecode(rawName);
            auto value = percentDecode(rawValue);
            if (name && value) {
                form.fields_.emplace_back(std::move(*name), std::move(*value));
            }
        }
        start = end + 1;
    }
    return form;
}

std::optional<std::string> FormFields::get(std::string_view name) const {
    for (const auto& [key, value] : fields_) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::string FormFields::text(std::string_view name) const {
    return get(name).value_or("");
}

std::string percentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // The unsigned value keeps the shift and the kHex index in range for bytes above 0x7F,
        // which may be negative as char. Byte 0xC3 becomes "%C3".
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            u == '-' || u == '.' || u == '_' || u == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

std::optional<std::string> cookieValue(const Request& req, std::string_view name) {
    for (const auto& [header, value] : req.headers) {
        // The comparison is exact, so this relies on req.headers holding names in lower case.
        if (header != "cookie") {
            continue;
        }
        std::string_view rest = value;
        while (!rest.empty()) {
            const size_t semi = rest.find(';');
            std::string_view item = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            while (!item.empty() && item.front() == ' ') {
                item.remove_prefix(1);
            }
            const size_t eq = item.find('=');
            // The first match wins, across headers too. The value runs to the next ';' exactly as
            // sent, without percent-decoding, and may itself contain '='.
            if (eq != std::string_view::npos && item.substr(0, eq) == name) {
                return std::string(item.substr(eq + 1));
            }
        }
    }
    return std::nullopt;
}

bool originAllowed(const Request& req) {
    const auto origin = req.header("origin");
    if (!origin) {
        return true;
    }
    const auto host = req.header("host");
    if (!host || host->empty()) {
        return false;
    }
    const size_t scheme = origin->find("://");
    if (scheme == std::string_view::npos) {
        return false;  // "null" and anything else that names no host
    }
    const std::string_view schemeName = origin->substr(0, scheme);
    if (!equalsIgnoreCase(schemeName, "http") && !equalsIgnoreCase(schemeName, "https")) {
        return false;
    }
    // Everything after "://" is compared, port included, so an origin with port 8443 matches only
    // a Host that carries the same port.
    return equalsIgnoreCase(origin->substr(scheme + 3), *host);
}

std::string addressKey(const std::string& peer) {
    auto address = parseIpv6Address(peer);
    // A mapped address holds its IPv4 part in the last four bytes. Clearing the lower half would
    // give all such clients one key, so these keep their own text.
    if (!address || isV4MappedAddress(*address)) {
        return peer;
    }
    // The first 8 of the 16 bytes are the /64 network; zeroing the rest gives every host in it the
    // same key.
    std::fill(address->begin() + 8, address->end(), 0);
    const std::string text = formatIpv6Address(*address);
    if (text.empty()) {
        return peer;
    }
    return text + "/64";
}

// Decodes one code point per round and checks it before moving on. The bytes C3 A9 give a lead
// value of 3, then (3 << 6) | 0x29 = 0xE9, one character of two bytes. Empty text passes.
bool isCleanText(std::string_view text, size_t maxChars, bool multiline) {
    size_t chars = 0;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        uint32_t code = 0;
        size_t length = 0;
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1Fu;
            length = 2;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0Fu;
            length = 3;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07u;
            length = 4;
        } else {
            return false;
        }
        // A sequence cut off at the end is refused here, before the loop below reads its
        // continuation bytes.
        if (i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        // Overlong forms, surrogates and values past Unicode are not text.
        static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kMinForLength[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        // CR and LF pass only in multiline text, tab in both modes. The range 0x80 to 0x9F, tested
        // below, is the second block of control characters.
        const bool allowedControl = code == '\t' || (multiline && (code == '\n' || code == '\r'));
        if ((code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0)) && !allowedControl) {
            return false;
        }
        i += length;
        // Code points are counted, not bytes, and exactly maxChars of them still pass.
        if (++chars > maxChars) {
            return false;
        }
    }
    return true;
}

std::optional<int64_t> parseDecimal(std::string_view text) {
    // 19 digits reach at most 9999999999999999999, which fits in uint64_t, so the loop cannot wrap
    // and the range check after it sees the true value. Leading zeros count towards the 19.
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<int64_t>(value);
}

void ensureSodium() {
    // The static is initialised once even when threads race here. A failure is remembered too, so
    // later calls throw again without a retry; sodium_init returns 1, not an error, when the
    // library is already running.
    static const int result = sodium_init();
    if (result < 0) {
        throw std::runtime_error("libsodium could not start");
    }
}

std::string randomHex(size_t bytes) {
    ensureSodium();
    std::vector<unsigned char> buffer(bytes);
    randombytes_buf(buffer.data(), buffer.size());
    return toHex(buffer.data(), buffer.size());
}

std::string sha256Hex(std::string_view text) {
    ensureSodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return toHex(digest, sizeof digest);
}

// Two empty strings do not match, so a missing field read through FormFields::text never equals an
// empty stored token. The equal sizes are also what lets sodium_memcmp read a.size() bytes from
// both.
bool sameToken(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) {
        return false;
    }
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Checks the shape only, not whether the token was ever issued. Upper-case digits are refused
// because toHex writes lower case.
bool looksLikeToken(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace mv::server
