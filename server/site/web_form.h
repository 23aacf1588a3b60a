// What the panel and the public pages read out of a request: form fields,
// query parameters, cookies and the Origin check, plus the token helpers
// (random hex, SHA-256 hex, constant-time comparison) both sides use for
// sessions and form tokens. Every function treats its input as hostile:
// sizes are bounded, malformed encodings are refused, never repaired.
//
// Threads: pure functions; any thread. The token helpers need sodium_init
// to have run (ensureSodium does it once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/message.h"

namespace mv::server {

// Fields beyond this many are ignored; a form of ours has fewer than ten.
constexpr size_t kMaxFormFields = 64;

// Fields of an application/x-www-form-urlencoded body or of a query string,
// in order. A field whose percent-encoding is broken is dropped.
class FormFields {
public:
    static FormFields parse(std::string_view encoded);

    // The first value of the field, if present.
    std::optional<std::string> get(std::string_view name) const;
    // The value, or "" when the field is missing.
    std::string text(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Percent-decoding; '+' is a space (form encoding). Empty on a broken escape.
std::optional<std::string> percentDecode(std::string_view text);

// Percent-encoding for a query value: everything but the unreserved
// characters (letters, digits, "-._~") is escaped.
std::string percentEncode(std::string_view text);

// The named cookie from the Cookie header(s), if present.
std::optional<std::string> cookieValue(const Request& req, std::string_view name);

// Whether a state-changing request may come from where it says it comes
// from: a present Origin header must name the Host the request was sent to.
bool originAllowed(const Request& req);

// The client a per-address limit counts: an IPv4 address as it is, an IPv6
// address by its /64 network ("2001:db8:1:2::/64"), since one subscriber
// is usually given a whole /64 and could otherwise count as billions of
// clients. Text that is neither is returned as it is.
std::string addressKey(const std::string& peer);

// Whether `text` is valid UTF-8 of at most `maxChars` code points without
// control characters (tab, and with `multiline` CR and LF, excepted).
bool isCleanText(std::string_view text, size_t maxChars, bool multiline);

// Strict decimal: digits only, no sign, no spaces, fits int64_t.
std::optional<int64_t> parseDecimal(std::string_view text);

// Safe to call from any thread, any number of times.
void ensureSodium();
// `bytes` random bytes as lower-case hex.
std::string randomHex(size_t bytes);
// SHA-256 of `text` as lower-case hex.
std::string sha256Hex(std::string_view text);
// Equal length and contents, compared in time independent of the contents.
bool sameToken(std::string_view a, std::string_view b);

// A token as randomHex(32) makes it: 64 lower-case hex digits.
bool looksLikeToken(std::string_view text);

}  // namespace mv::server
