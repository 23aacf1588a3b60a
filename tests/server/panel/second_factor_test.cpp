// The second factor's pieces: codes against RFC 6238's SHA-1 vectors and
// the accepted window, base32 against RFC 4648's, the otpauth address,
// recovery codes, the sealing of secrets and its key file, and the QR
// code's SVG read back into modules.
#include "server/panel/second_factor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/panel/qr_svg.h"

namespace mv::server {
namespace {

// RFC 6238 appendix B's SHA-1 key; six digits are the last six of its
// eight-digit codes (the truncation is modulo 10^digits).
constexpr const char* kRfcSecret = "12345678901234567890";

// Two of the times are two seconds apart but in different steps: 1111111109 / 30 is 37037036 and
// 1111111111 / 30 is 37037037, so their codes differ. Codes are text because a leading zero, as in
// "081804", counts, and the last time does not fit in 32 bits.
TEST(Totp, MatchesTheRfcVectors) {
    const struct {
        int64_t seconds;
        const char* code;
    } cases[] = {
        {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(totpCode(kRfcSecret, c.seconds), c.code) << c.seconds;
        EXPECT_EQ(totpStep(kRfcSecret, c.code, c.seconds), c.seconds / kTotpStepSeconds)
            << c.seconds;
    }
}

TEST(Totp, TakesOneStepEitherSideAndNoMore) {
    const std::string secret = newTotpSecret();
    ASSERT_EQ(secret.size(), kTotpSecretBytes);
    // Fifteen seconds into a 30-second step: 1800000000 / 30 is exactly 60000000, so that is the
    // current step, with its edges well away on both sides.
    const int64_t now = 1'800'000'015;
    const int64_t step = now / kTotpStepSeconds;
    for (int64_t offset = -3; offset <= 3; ++offset) {
        // The code of a neighbouring step, made at that step's first second. For offset -1 that is
        // 59999999 * 30 = 1799999970.
        const std::string code = totpCode(secret, (step + offset) * kTotpStepSeconds);
        const auto found = totpStep(secret, code, now);
        // Another step's code may collide with one inside the window once
        // in a few hundred thousand: then it is that step's.
        if (std::abs(offset) <= kTotpWindowSteps) {
            // The answer is the step the code belongs to, not the current one, so a code from the
            // step before is reported as step - 1.
            EXPECT_EQ(found, step + offset) << offset;
        } else if (found) {
            EXPECT_LE(std::abs(*found - step), kTotpWindowSteps) << offset;
        }
    }
}

TEST(Totp, RefusesWhatIsNotSixDigits) {
    const int64_t now = 1'800'000'000;
    const std::string code = totpCode(kRfcSecret, now);
    // Apps often show a code as two groups of three, so a space in the middle is accepted.
    EXPECT_EQ(totpStep(kRfcSecret, code.substr(0, 3) + " " + code.substr(3), now),
              now / kTotpStepSeconds);
    // Five digits, seven with the extra one at either end, a letter in the last place, and eight.
    // The seven-digit ones contain the right code, so a search for it inside the text would
    // wrongly pass.
    for (const std::string& bad : {std::string(), code.substr(1), code + "0", "0" + code,
                                   code.substr(0, 5) + "x", std::string("12345678")}) {
        EXPECT_FALSE(totpStep(kRfcSecret, bad, now)) << bad;
    }
}

// Each character carries 5 bits, and a last partial group is filled with zero bits: "f" is 8 bits
// and takes 2 characters, "foobar" is 48 bits and takes 10. The RFC's trailing '=' signs are left
// off.
TEST(Base32, MatchesTheRfcVectorsUnpadded) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},
                 {"f", "MY"},
                 {"fo", "MZXQ"},
                 {"foo", "MZXW6"},
                 {"foob", "MZXW6YQ"},
                 {"fooba", "MZXW6YTB"},
                 {"foobar", "MZXW6YTBOI"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base32(c.in), c.out) << c.in;
    }
}

TEST(OtpauthUri, NamesIssuerAndAccountEncoded) {
    EXPECT_EQ(otpauthUri("Morvellan", "alice", "foobar"),
              "otpauth://totp/Morvellan:alice?secret=MZXW6YTBOI&issuer=Morvellan"
              "&algorithm=SHA1&digits=6&period=30");
    // The colon between issuer and account stays as it is, but one inside the account must become
    // %3A, or the name would be split in the wrong place. Likewise a raw & would begin a new
    // parameter. The space is %20, not the '+' of form encoding.
    EXPECT_EQ(otpauthUri("Big Clan", "a&b:c", "f"),
              "otpauth://totp/Big%20Clan:a%26b%3Ac?secret=MY&issuer=Big%20Clan"
              "&algorithm=SHA1&digits=6&period=30");
}

TEST(RecoveryCodes, AreDistinctAndReadBackAsTyped) {
    const std::vector<std::string> codes = newRecoveryCodes();
    ASSERT_EQ(codes.size(), static_cast<size_t>(kRecoveryCodes));
    const std::set<std::string> distinct(codes.begin(), codes.end());
    EXPECT_EQ(distinct.size(), codes.size());
    for (const std::string& code : codes) {
        // The digits 0 and 1 never appear, which keeps them from being confused with letters when
        // a code is copied by hand.
        EXPECT_TRUE(std::regex_match(code, std::regex("[2-9a-z]{5}-[2-9a-z]{5}"))) << code;
        std::string upper = code;
        for (char& c : upper) {
            // toupper is undefined for negative values, and char may be signed, hence the cast
            // through unsigned char.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        std::string plain = code;
        // Index 5 is the dash between the two groups of five, so ten characters remain. That is
        // the normal form, which upper case and blanks around the code must also lead to.
        plain.erase(5, 1);
        EXPECT_EQ(normalRecoveryCode(code), plain);
        EXPECT_EQ(normalRecoveryCode(" " + upper + " "), plain);
    }
    // Six digits are a code from the app, never a recovery code.
    for (const char* bad :
         {"", "123456", "abcde-abcd", "abcde-abcdef", "abcde-abcd0", "abcde_abcde"}) {
        // Refusal is empty text. "abcde-abcd0" has the right shape but a digit outside the
        // alphabet, and "abcde_abcde" the wrong separator.
        EXPECT_EQ(normalRecoveryCode(bad), "") << bad;
    }
}

TEST(SecretSealer, OpensOnlyWhatItSealedUnaltered) {
    // Two keys of the right length that differ in content, so a refusal by the second is due to
    // the key and not its size.
    const SecretSealer sealer(std::string(kSecondFactorKeyBytes, 'k'));
    const SecretSealer other(std::string(kSecondFactorKeyBytes, 'o'));
    const std::string secret = newTotpSecret();
    const std::string sealed = sealer.seal(secret);
    ASSERT_FALSE(sealed.empty());
    // Looks for the secret in the form the app is given, which must not be readable in what gets
    // stored.
    EXPECT_EQ(sealed.find(base32(secret)), std::string::npos);
    EXPECT_NE(sealer.seal(secret), sealed);  // a fresh nonce each time
    EXPECT_EQ(sealer.open(sealed), secret);
    EXPECT_FALSE(other.open(sealed));
    std::string altered = sealed;
    // The last character always changes: a '0' becomes '1' and anything else becomes '0'. It stays
    // a hex digit, so the refusal comes from the altered content and not from the format.
    altered.back() = altered.back() == '0' ? '1' : '0';
    EXPECT_FALSE(sealer.open(altered));
    EXPECT_FALSE(sealer.open(sealed.substr(0, 20)));
    EXPECT_FALSE(sealer.open("not hex"));
    // A key of the wrong length seals nothing and returns empty text, so a caller must check for
    // that before storing the result.
    const SecretSealer keyless(std::string(7, 'k'));
    EXPECT_EQ(keyless.seal(secret), "");
}

// Gives each test a new folder of its own, so a key file from one test is never found by another.
class KeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "morvellan-key-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, so it needs a writable buffer. dir
        // is set only once the folder exists, so TearDown removes nothing that was not made here.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(KeyFile, IsMadeOnceWithModeSixHundredAndReadBack) {
    const std::string path = dir + "/server.key";
    std::string problem;
    const auto made = loadOrCreateKeyFile(path, problem);
    ASSERT_TRUE(made) << problem;
    EXPECT_EQ(made->size(), kSecondFactorKeyBytes);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // st_mode also holds the file type, so the mask keeps just the permission bits: read and write
    // for the owner, nothing for the rest.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The second call must return the key already there. A new one could not open the secrets
    // sealed with the first.
    EXPECT_EQ(loadOrCreateKeyFile(path, problem), made);
}

TEST_F(KeyFile, ServersStartingAtOnceAllReadTheOneKeyMade) {
    // Rounds of threads racing to make one new key file: each gets a key,
    // the same one, and no other file is left in the folder.
    for (int round = 0; round < 20; ++round) {
        const std::string path = dir + "/race" + std::to_string(round) + ".key";
        constexpr int kServers = 8;
        // Sized before the threads start, and each thread writes only its own element, so the
        // vectors need no lock.
        std::vector<std::optional<std::string>> keys(kServers);
        std::vector<std::string> problems(kServers);
        {
            // A jthread joins when destroyed, so the end of this block waits for all eight; only
            // then may the keys be read.
            std::vector<std::jthread> servers;
            for (int i = 0; i < kServers; ++i) {
                // i is captured by value because the loop goes on changing it while the threads
                // run.
                servers.emplace_back([&, i] { keys[i] = loadOrCreateKeyFile(path, problems[i]); });
            }
        }
        for (int i = 0; i < kServers; ++i) {
            ASSERT_TRUE(keys[i]) << "round " << round << ": " << problems[i];
            EXPECT_EQ(keys[i], keys[0]);
        }
    }
    // Twenty rounds make twenty key files. A temporary file left behind by a thread that lost the
    // race would raise the count.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++files;
    }
    EXPECT_EQ(files, 20U);
}

TEST_F(KeyFile, RefusesOneItCannotUseAndLeavesItAlone) {
    // The first two are refused for their text although their mode is right; the last is refused
    // for its mode, since others on the machine could have read it.
    const struct {
        const char* text;
        mode_t mode;
        const char* problem;
    } cases[] = {
        {"0123", 0600, "does not hold a key"},
        {"zz", 0600, "does not hold a key"},
        {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n", 0644,
         "read by others"},
    };
    for (const auto& c : cases) {
        const std::string path = dir + "/bad.key";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the mode is set. The mode needs its own call, as a new file gets it from the
        // umask and the file of the previous case keeps its old one.
        std::ofstream(path) << c.text;
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        std::string problem;
        EXPECT_FALSE(loadOrCreateKeyFile(path, problem)) << c.text;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        std::ifstream in(path);
        const std::string kept((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // An unusable file is left as it was: it may be a damaged or misplaced key that someone
        // can still restore, and overwriting it would end that.
        EXPECT_EQ(kept, c.text);
    }
    std::string problem;
    // Missing folders are not created; the call fails and says why.
    EXPECT_FALSE(loadOrCreateKeyFile(dir + "/no/such/folder/x.key", problem));
    EXPECT_FALSE(problem.empty());
}

TEST(KeyFilePath, SitsBesideTheDatabaseFile) {
    // The key file takes the folder of the database file, with or without the "sqlite:" in front.
    // A database in memory or on a PostgreSQL server has no such folder, so the bare name is used,
    // which is relative to the working directory.
    const struct {
        const char* url;
        const char* path;
    } cases[] = {
        {"sqlite:/var/lib/morvellan/bans.db", "/var/lib/morvellan/morvellan-server.key"},
        {"/srv/m/bans.db", "/srv/m/morvellan-server.key"},
        {"sqlite:bans.db", "morvellan-server.key"},
        {"sqlite::memory:", "morvellan-server.key"},
        {"postgresql://u@localhost/db", "morvellan-server.key"},
        {"postgres://u@localhost/db", "morvellan-server.key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(defaultKeyFilePath(c.url), c.path) << c.url;
    }
}

// The modules the SVG's path paints, read back from its "MxyhNv1h-Nz" runs.
std::vector<bool> paintedModules(const std::string& svg, int side) {
    // One flag per module, row by row, so (x, y) is at y * side + x; all start out light.
    std::vector<bool> painted(static_cast<size_t>(side * side));
    // A run gives x, y, its length, one module down and the same length back. "M4 5h7v1h-7z"
    // paints modules 4 to 10 of row 5.
    const std::regex run("M(\\d+) (\\d+)h(\\d+)v1h-(\\d+)z");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), run); it != std::sregex_iterator();
         ++it) {
        const int x = std::stoi((*it)[1]);
        const int y = std::stoi((*it)[2]);
        const int length = std::stoi((*it)[3]);
        // The way back has to equal the way out, or the shape would not be a rectangle.
        EXPECT_EQ(length, std::stoi((*it)[4]));
        for (int k = 0; k < length; ++k) {
            EXPECT_LT(x + k, side);
            EXPECT_LT(y, side);
            painted[static_cast<size_t>(y * side + x + k)] = true;
        }
    }
    return painted;
}

TEST(QrSvg, PaintsExactlyTheDarkModulesInsideAQuietZone) {
    // A secret of full length, so the symbol is as large as one a real account of this name would
    // get.
    const std::string uri = otpauthUri("Morvellan", "alice", std::string(kTotpSecretBytes, 'x'));
    const auto matrix = qrMatrix(uri);
    ASSERT_TRUE(matrix);
    // A version's symbol is 17 + 4 * version modules wide.
    EXPECT_EQ((matrix->width - 17) % 4, 0);
    EXPECT_GE(matrix->width, 21);
    // The finder pattern's corner: dark at (0,0), and its 7-wide ring.
    EXPECT_TRUE(matrix->at(0, 0));
    // (6,6) is the opposite corner of the 7-wide ring, and (7,7) lies on the light separator
    // around it.
    EXPECT_TRUE(matrix->at(6, 6));
    EXPECT_FALSE(matrix->at(7, 7));

    const std::string svg = qrSvg(uri, 4);
    const int side = matrix->width + 2 * kQrQuietModules;
    // The viewBox counts modules and the width counts pixels, so only the width is multiplied by
    // the 4 pixels asked for each module.
    EXPECT_NE(svg.find("viewBox=\"0 0 " + std::to_string(side) + " " + std::to_string(side) + "\""),
              std::string::npos);
    EXPECT_NE(svg.find("width=\"" + std::to_string(side * 4) + "\""), std::string::npos);
    // Every tag opens with '<', and the one taken off is the closing svg tag, so any further
    // element would be noticed.
    EXPECT_EQ(std::count(svg.begin(), svg.end(), '<') - 1, 3);  // svg, rect, path
    EXPECT_EQ(svg.find("style"), std::string::npos);            // the CSP forbids inline styles
    const std::vector<bool> painted = paintedModules(svg, side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const bool inside = x >= kQrQuietModules && y >= kQrQuietModules &&
                                x < side - kQrQuietModules && y < side - kQrQuietModules;
            // The picture is shifted by the quiet zone, so its module (x, y) is the matrix's (x -
            // quiet, y - quiet). Testing inside first keeps at() from being called with
            // coordinates outside the matrix.
            const bool dark = inside && matrix->at(x - kQrQuietModules, y - kQrQuietModules);
            // Stops at the first wrong module, since a shifted picture would otherwise report
            // thousands.
            ASSERT_EQ(painted[static_cast<size_t>(y * side + x)], dark) << x << "," << y;
        }
    }
}

TEST(QrSvg, IsEmptyForTextTooLongForAnyVersion) {
    // The largest QR symbol, version 40, holds 2953 bytes at its lowest error correction, and
    // lower-case letters need byte mode, so 8000 cannot fit.
    EXPECT_FALSE(qrMatrix(std::string(8000, 'a')));
    EXPECT_EQ(qrSvg(std::string(8000, 'a'), 4), "");
}

}  // namespace
}  // namespace mv::server
