#include "server/site/password.h"

#include <sodium.h>

#include <cstddef>
#include <semaphore>

#include "server/site/web_form.h"

namespace mv::server {
namespace {

// Each argon2id hash takes 64 MiB; this many at once at most.
constexpr std::ptrdiff_t kHashSlots = 2;
constexpr size_t kDummyPasswordBytes = 32;

std::counting_semaphore<kHashSlots>& hashSlots() {
    static std::counting_semaphore<kHashSlots> slots{kHashSlots};
    return slots;
}

class HashSlot {
public:
    // A log-in that finds every slot taken is told at once to try again:
    // waiting would hold a worker that pages and reports need too, and
    // under a password-guessing load every worker would end up waiting.
    HashSlot() : held_(hashSlots().try_acquire()) {}
    ~HashSlot() {
        if (held_) {
            hashSlots().release();
        }
    }
    HashSlot(const HashSlot&) = delete;
    HashSlot& operator=(const HashSlot&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// A hash of a random password: unknown names are checked against it.
const std::string& dummyHash() {
    static const std::string hash = [] {
        auto made = hashPassword(randomHex(kDummyPasswordBytes));
        return made.value_or(std::string());
    }();
    return hash;
}

}  // namespace

std::optional<std::string> hashPassword(const std::string& password) {
    ensureSodium();
    HashSlot slot;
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

PasswordCheck checkPassword(const std::string& password, const std::string& hash) {
    ensureSodium();
    const bool usable = !hash.empty() && hash.size() < crypto_pwhash_STRBYTES;
    const std::string& checked = usable ? hash : dummyHash();
    HashSlot slot;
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
