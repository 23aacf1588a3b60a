// The second factor of a panel log-in: time-based one-time codes as every
// authenticator app makes them (RFC 6238 over HMAC-SHA-1, 30-second steps,
// 6 digits), one-time recovery codes, and the sealing of the code secrets
// that the database keeps.
//
// The server has to keep each secret to check codes against it, so the
// database holds it only sealed (libsodium's secretbox) under a key that
// lives in a file beside it: a copy of the database alone, a backup or a
// stolen dump, gives nobody the codes.
//
// Threads: pure functions and an immutable SecretSealer; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mv::server {

constexpr int64_t kTotpStepSeconds = 30;
constexpr int kTotpDigits = 6;
// Codes of the step before and after the current one are taken too: a
// phone's clock is seldom exact, and a code typed in its last seconds
// arrives in the next step.
constexpr int kTotpWindowSteps = 1;
// 160 bits, the length of HMAC-SHA-1's own output, as RFC 4226 advises.
constexpr size_t kTotpSecretBytes = 20;
constexpr int kRecoveryCodes = 10;
constexpr size_t kSecondFactorKeyBytes = 32;

// A new random secret (raw bytes).
std::string newTotpSecret();

// The code of the step that `unixSeconds` falls in; empty when liboath
// fails.
std::string totpCode(std::string_view secret, int64_t unixSeconds);

// The step (unixSeconds / 30) whose code `code` is, looked for within
// kTotpWindowSteps of now; empty when none matches or the code is not six
// digits (spaces are allowed, as apps show "123 456"). The caller refuses
// a step it has already taken for the account, so a code seen over a
// shoulder or in a proxy's log cannot be used again.
std::optional<int64_t> totpStep(std::string_view secret, std::string_view code,
                                int64_t unixSeconds);

// RFC 4648 base32 without padding, as apps take a secret typed in.
std::string base32(std::string_view bytes);

// The otpauth:// address an app reads from the QR code: the label is
// "<issuer>:<account>", both percent-encoded.
std::string otpauthUri(std::string_view issuer, std::string_view account, std::string_view secret);

// Ten codes of 10 characters from an alphabet without look-alikes
// ("xxxxx-xxxxx", 50 bits each), shown once.
std::vector<std::string> newRecoveryCodes();
// A typed recovery code in its stored form: lower case, without spaces
// and dashes. Empty when it cannot be one.
std::string normalRecoveryCode(std::string_view typed);

// Seals and opens the code secrets with one key.
class SecretSealer {
public:
    // `key` is kSecondFactorKeyBytes raw bytes; any other length makes a
    // sealer whose seal() and open() always fail.
    explicit SecretSealer(std::string key);

    // Hex of a fresh nonce followed by the ciphertext; empty on failure.
    std::string seal(std::string_view secret) const;
    // Empty when the text was not sealed under this key or was altered.
    std::optional<std::string> open(std::string_view sealed) const;

private:
    std::string key_;
};

// Reads the key file at `path`, or makes one (mode 0600, a new random
// key) when there is none. On failure returns empty and says why in
// `problem`: a key file of the wrong size is never replaced, since every
// secret sealed under it would be lost.
std::optional<std::string> loadOrCreateKeyFile(const std::string& path, std::string& problem);

// Where the key file goes by default: beside a SQLite database file, or in
// the working folder for PostgreSQL and a database in memory.
std::string defaultKeyFilePath(const std::string& databaseUrl);

}  // namespace mv::server
