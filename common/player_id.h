// A player's community id written as text: in the ban service's requests,
// the server's pages and forms. Pure function, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mv {

// The longest decimal player id (2^63-1).
constexpr size_t kMaxPlayerIdDigits = 19;

// One to 19 decimal digits and nothing else (no sign, no space) giving a
// value from 1 to 2^63-1; none otherwise.
std::optional<int64_t> parsePlayerId(std::string_view text);

}  // namespace mv
