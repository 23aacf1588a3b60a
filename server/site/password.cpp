#include "server/site/password.h"

#include <sodium.h>

#include <chrono>
#include <cstddef>

#include "server/site/hash_line.h"
#include "server/site/web_form.h"

namespace mv::server {
namespace {

// Each argon2id hash takes 64 MiB; this many at once at most. A log-in
// waits for one in its network's line, so that a network guessing
// passwords waits behind itself and the owner's network keeps its turn.
// The lines are short, as a waiting log-in holds a worker; the wait is at
// most what the client waits for its reply anyway (IdleMillis' default),
// since a busy machine's hashes take seconds and the turn comes all the
// same.
constexpr HashLineLimits kHashLine{.slots = 2,
                                   .waitingPerNetwork = 4,
                                   .waitingInAll = 64,
                                   .longestWait = std::chrono::seconds(30)};
constexpr size_t kDummyPasswordBytes = 32;

HashLine& hashLine() {
    static HashLine line{kHashLine};
    return line;
}

// A hash of a random password: unknown names are checked against it.
const std::string& dummyHash(const std::string& network) {
    static const std::string hash = [&] {
        auto made = hashPassword(randomHex(kDummyPasswordBytes), network);
        return made.value_or(std::string());
    }();
    return hash;
}

}  // namespace

std::optional<std::string> hashPassword(const std::string& password, const std::string& network) {
    ensureSodium();
    HashSlot slot(hashLine(), network);
    if (!slot.held()) {
        return std::nullopt;
    }
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(),
                          crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        return std::nullopt;
    }
    return std::string(hash);
}

PasswordCheck checkPassword(const std::string& password, const std::string& hash,
                            const std::string& network) {
    ensureSodium();
    const bool usable = !hash.empty() && hash.size() < crypto_pwhash_STRBYTES;
    const std::string& checked = usable ? hash : dummyHash(network);
    HashSlot slot(hashLine(), network);
    if (!slot.held()) {
        return PasswordCheck::Busy;
    }
    const bool match =
        !checked.empty() &&
        crypto_pwhash_str_verify(checked.c_str(), password.data(), password.size()) == 0;
    return usable && match ? PasswordCheck::Match : PasswordCheck::NoMatch;
}

bool needsRehash(const std::string& hash) {
    return crypto_pwhash_str_needs_rehash(hash.c_str(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0;
}

}  // namespace mv::server
