/*
 * Makes and checks one-time and recovery codes, and seals the code secrets for storage. Between
 * functions a secret is raw bytes: base32 writes it into the address for the app, sealing turns it
 * into hex for the database, and opening gives back the bytes the code check needs. The sealing
 * key comes from a file that is read, or made if absent. libsodium has to be initialised before
 * its random bytes are drawn, hence the ensureSodium calls, and liboath is reached through
 * oathReady.
 */
#include "server/panel/second_factor.h"

#include <fcntl.h>
#include <liboath/oath.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "server/site/web_form.h"

namespace mv::server {
namespace {

// No 0/o, 1/l/i: a code is read off paper and typed by hand.
constexpr std::string_view kRecoveryAlphabet = "23456789abcdefghjkmnpqrstuvwxyz";
constexpr size_t kRecoveryChars = 10;

// The static is initialised once, even with several threads calling, and the result is kept: if
// liboath fails to start, totpCode and totpStep fail for the life of the process.
bool oathReady() {
    static const bool ready = oath_init() == OATH_OK;
    return ready;
}

std::string toHex(std::string_view bytes) {
    // sodium_bin2hex also writes a closing NUL, hence one byte more, which pop_back removes.
    std::string hex(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size());
    hex.pop_back();
    return hex;
}

// Takes whole pairs of hex digits or nothing; the length check catches decoding that stopped
// early. An empty text gives an empty string, not a failure, so callers check the size of what
// they get.
std::optional<std::string> fromHex(std::string_view hex) {
    std::string bytes(hex.size() / 2, '\0');
    size_t length = 0;
    if (hex.size() % 2 != 0 ||
        sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(),
                       hex.size(), nullptr, &length, nullptr) != 0 ||
        length != bytes.size()) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::string newTotpSecret() {
    ensureSodium();
    std::string secret(kTotpSecretBytes, '\0');
    randombytes_buf(secret.data(), secret.size());
    return secret;
}

std::string totpCode(std::string_view secret, int64_t unixSeconds) {
    if (!oathReady()) {
        return {};
    }
    std::array<char, kTotpDigits + 1> code{};
    if (oath_totp_generate(secret.data(), secret.size(), static_cast<time_t>(unixSeconds),
                           kTotpStepSeconds, OATH_TOTP_DEFAULT_START_TIME, kTotpDigits,
                           code.data()) != OATH_OK) {
        return {};
    }
    return std::string(code.data(), kTotpDigits);
}

// The typed text is reduced to digits, then liboath compares it with the steps around the given
// time. At 1000 seconds the step is 33, and with a window of 1 the codes of steps 32, 33 and 34
// match.
std::optional<int64_t> totpStep(std::string_view secret, std::string_view code,
                                int64_t unixSeconds) {
    std::string digits;
    for (const char c : code) {
        if (c == ' ') {
            continue;
        }
        if (c < '0' || c > '9' || digits.size() == kTotpDigits) {
            return std::nullopt;
        }
        digits += c;
    }
    // liboath takes the number of digits from the code itself: only
    // exactly six may reach it.
    if (digits.size() != kTotpDigits || !oathReady()) {
        return std::nullopt;
    }
    int position = 0;
    uint64_t counter = 0;
    const int found = oath_totp_validate3(
        secret.data(), secret.size(), static_cast<time_t>(unixSeconds), kTotpStepSeconds,
        OATH_TOTP_DEFAULT_START_TIME, kTotpWindowSteps, &position, &counter, digits.c_str());
    // found is a distance or a negative error; the matching step itself comes back in counter,
    // which the caller needs to refuse a second use.
    if (found < 0) {
        return std::nullopt;
    }
    return static_cast<int64_t>(counter);
}

std::string base32(std::string_view bytes) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    // Bits enter buffer at the low end and leave five at a time, oldest first. At most 4 are left
    // when the next byte comes, so no more than 12 are pending; the mask cuts off the used ones
    // above them.
    for (const char ch : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(ch);
        bits += 8;
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // Leftover bits are filled up with zeros on the right. The single byte 0x66 gives 01100, which
    // is M, then 110 filled to 11000, which is Y.
    if (bits > 0) {
        out += kAlphabet[(buffer << (5 - bits)) & 31];
    }
    return out;
}

std::string otpauthUri(std::string_view issuer, std::string_view account, std::string_view secret) {
    const std::string encodedIssuer = percentEncode(issuer);
    return "otpauth://totp/" + encodedIssuer + ":" + percentEncode(account) +
           "?secret=" + base32(secret) + "&issuer=" + encodedIssuer +
           "&algorithm=SHA1&digits=" + std::to_string(kTotpDigits) +
           "&period=" + std::to_string(kTotpStepSeconds);
}

std::vector<std::string> newRecoveryCodes() {
    ensureSodium();
    std::vector<std::string> codes;
    for (int i = 0; i < kRecoveryCodes; ++i) {
        std::string code;
        for (size_t k = 0; k < kRecoveryChars; ++k) {
            if (k == kRecoveryChars / 2) {
                code += '-';
            }
            // randombytes_uniform gives each of the 31 characters the same chance, which the
            // remainder of a random byte would not.
            code += kRecoveryAlphabet[randombytes_uniform(
                static_cast<uint32_t>(kRecoveryAlphabet.size()))];
        }
        codes.push_back(code);
    }
    return codes;
}

// Undoes the display form: "ABCDE-FGH23" becomes "abcdefgh23". A character outside the alphabet,
// such as 0 or 1, an eleventh character or too few of them give an empty result.
std::string normalRecoveryCode(std::string_view typed) {
    std::string code;
    for (const char ch : typed) {
        if (ch == ' ' || ch == '-') {
            continue;
        }
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (kRecoveryAlphabet.find(c) == std::string_view::npos || code.size() == kRecoveryChars) {
            return {};
        }
        code += c;
    }
    return code.size() == kRecoveryChars ? code : std::string();
}

SecretSealer::SecretSealer(std::string key) : key_(std::move(key)) {
    ensureSodium();
}

std::string SecretSealer::seal(std::string_view secret) const {
    if (key_.size() != crypto_secretbox_KEYBYTES) {
        return {};
    }
    // Nonce first, then authentication tag and ciphertext. A 20-byte secret takes 24 + 16 + 20 =
    // 60 bytes, or 120 hex digits.
    std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(box.data());
    // A nonce must not repeat under one key, so each call draws a new one; sealing a secret twice
    // gives two different texts.
    randombytes_buf(out, crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES,
                              reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                              out, reinterpret_cast<const unsigned char*>(key_.data())) != 0) {
        return {};
    }
    return toHex(box);
}

std::optional<std::string> SecretSealer::open(std::string_view sealed) const {
    const auto box = fromHex(sealed);
    // The size is checked before the subtraction below, which would wrap around on a shorter box.
    if (key_.size() != crypto_secretbox_KEYBYTES || !box ||
        box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::nullopt;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(box->data());
    std::string secret(box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(secret.data()),
                                   in + crypto_secretbox_NONCEBYTES,
                                   box->size() - crypto_secretbox_NONCEBYTES, in,
                                   reinterpret_cast<const unsigned char*>(key_.data())) != 0) {
        return std::nullopt;
    }
    return secret;
}

namespace {

std::optional<std::string> readKeyFile(const std::string& path, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        problem = "cannot read the key file " + path;
        return std::nullopt;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    auto key = fromHex(text);
    if (!key || key->size() != kSecondFactorKeyBytes) {
        problem = "the key file " + path + " does not hold a key (64 hex digits)";
        return std::nullopt;
    }
    struct stat info {};
    // The mask covers the group and other bits: 0600 passes, while 0640 leaves 040 and is refused.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        problem = "the key file " + path + " can be read by others: chmod 600 it";
        return std::nullopt;
    }
    return key;
}

}  // namespace

std::optional<std::string> loadOrCreateKeyFile(const std::string& path, std::string& problem) {
    ensureSodium();
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        return readKeyFile(path, problem);
    }
    // A new key is written whole into a file of its own, then linked under
    // the key's name, which fails if that name exists: a second server
    // starting at the same moment on one folder never writes a key of its
    // own, nor reads the first's before it is written; it reads the one
    // that won.
    std::string temporary = path + ".new-XXXXXX";
    // mkstemp fills in the X's in place. The file lies in the key's own folder because a hard link
    // cannot cross file systems.
    const int fd = ::mkstemp(temporary.data());  // mode 0600
    if (fd < 0) {
        problem = "cannot make the key file " + path;
        return std::nullopt;
    }
    std::string key(kSecondFactorKeyBytes, '\0');
    randombytes_buf(key.data(), key.size());
    const std::string text = toHex(key) + "\n";
    const bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    // The link waits until the whole text is written and synced, so the key's name never stands
    // for a partial file.
    const int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
    // Saved now, because unlink may change errno.
    const int linkError = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) {
        return key;
    }
    if (!written) {
        problem = "cannot write the key file " + path;
        return std::nullopt;
    }
    if (linkError == EEXIST) {
        return readKeyFile(path, problem);
    }
    problem = "cannot make the key file " + path;
    return std::nullopt;
}

// Both "sqlite:data/panel.db" and "data/panel.db" put the key file into data. A bare "panel.db"
// has no folder part, so the name alone is returned, which means the working folder.
std::string defaultKeyFilePath(const std::string& databaseUrl) {
    constexpr const char* kName = "morvellan-server.key";
    if (databaseUrl.starts_with("postgresql://") || databaseUrl.starts_with("postgres://")) {
        return kName;
    }
    const std::string path =
        databaseUrl.starts_with("sqlite:") ? databaseUrl.substr(7) : databaseUrl;
    if (path == ":memory:" || path.empty()) {
        return kName;
    }
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    return folder.empty() ? std::string(kName) : (folder / kName).string();
}

}  // namespace mv::server
