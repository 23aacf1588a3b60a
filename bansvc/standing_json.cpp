// A recursive-descent reader over a string_view with an explicit depth
// bound: values it does not need (nested lists and objects under unknown
// keys) are walked and dropped. Strings are kept only for "id"; escapes
// are checked for form, never decoded, since no digit of an id is written
// as an escape by any server that means well.
#include "bansvc/standing_json.h"

#include <limits>

namespace mv {
namespace {

// Walks the text once with a single cursor, at_, which only moves forward. A method that returns
// false may leave the cursor in the middle of a value, so such a failure is passed straight up and
// ends the whole read. take() and takeWord() are the exceptions: on a mismatch they consume at
// most white space, so they also serve as tests of what comes next. readList() comes first, then
// atEnd().
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Only white space may follow the list: "[] x" leaves the cursor on the x and is refused.
    bool atEnd() {
        skipSpace();
        return at_ == text_.size();
    }

    // On failure `out` may already hold answers, and the caller must drop them. A comma promises
    // another element: "[1,]" goes round once more, finds ']' where a value must start, and fails.
    bool readList(std::vector<StandingAnswer>& out) {
        if (!take('[')) {
            return false;
        }
        if (take(']')) {
            return true;
        }
        do {
            skipSpace();
            if (peek() == '{') {
                StandingAnswer answer;
                bool hasId = false;
                if (!readAnswer(answer, hasId)) {
                    return false;
                }
                if (hasId) {
                    out.push_back(answer);
                }
            } else if (!skipValue(1)) {
                return false;
            }
        } while (take(','));
        return take(']');
    }

private:
    // `value` holds only the digits before a fraction or exponent, without the sign: 1e3 gives
    // value 1 with `integer` false. Look at the flags before using it.
    struct Number {
        bool negative = false;
        bool integer = true;
        bool overflow = false;
        uint64_t value = 0;
    };

    // The end of the text reads as '\0', which starts no token, so callers need no bounds check of
    // their own.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

    void skipSpace() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                      text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    bool take(char c) {
        skipSpace();
        if (peek() != c) {
            return false;
        }
        ++at_;
        return true;
    }

    // Skips no space, so the cursor must already stand on the word. It matches a prefix: after
    // "truex" the x remains, and the next take() of a comma or closing bracket refuses it.
    bool takeWord(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    // A string's content (escapes left as written); false when malformed.
    bool readString(std::string_view& content) {
        if (!take('"')) {
            return false;
        }
        const size_t start = at_;
        while (at_ < text_.size()) {
            // Unsigned, because where char is signed the bytes from 0x80 up (UTF-8 text) would be
            // negative and be refused below as control characters.
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                content = text_.substr(start, at_ - start);
                ++at_;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            // The escaped character is consumed here, so that \" does not end the string.
            if (c == '\\') {
                ++at_;
                const char e = peek();
                if (e == 'u') {
                    // Stops on the fourth hex digit, not after it; the ++at_ shared with the
                    // one-letter escapes steps over it.
                    for (int i = 0; i < 4; ++i) {
                        ++at_;
                        const char h = peek();
                        if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') ||
                              (h >= 'A' && h <= 'F'))) {
                            return false;
                        }
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos ||
                           e == '\0') {
                    return false;
                }
            }
            ++at_;
        }
        return false;
    }

    bool readNumber(Number& n) {
        skipSpace();
        if (peek() == '-') {
            n.negative = true;
            ++at_;
        }
        const size_t digitsStart = at_;
        while (peek() >= '0' && peek() <= '9') {
            const auto digit = static_cast<uint64_t>(peek() - '0');
            // Tests whether value * 10 + digit would pass the maximum without computing it, since
            // that would wrap. After 1844674407370955161 a 5 still fits, a 6 does not. The loop
            // goes on so that the cursor passes the whole number, but `value` means nothing once
            // `overflow` is set.
            if (n.value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                n.overflow = true;
            } else {
                n.value = n.value * 10 + digit;
            }
            ++at_;
        }
        // Also refuses what skipValue() hands over when no value starts here, the end of the text
        // included.
        if (at_ == digitsStart) {
            return false;
        }
        if (peek() == '.') {
            n.integer = false;
            ++at_;
            const size_t fraction = at_;
            while (peek() >= '0' && peek() <= '9') {
                ++at_;
            }
            if (at_ == fraction) {
                return false;
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            n.integer = false;
            ++at_;
            if (peek() == '+' || peek() == '-') {
                ++at_;
            }
            const size_t exponent = at_;
            while (peek() >= '0' && peek() <= '9') {
                ++at_;
            }
            if (at_ == exponent) {
                return false;
            }
        }
        return true;
    }

    // Any value, dropped; `depth` is the nesting it stands at.
    bool skipValue(size_t depth) {
        // List elements stand at depth 1, values inside an answer object at 2. A list at depth 8
        // may be empty, but a member of it would stand at 9 and fails. Each level is one more
        // call, so this bounds the stack too.
        if (depth > kMaxStandingJsonDepth) {
            return false;
        }
        skipSpace();
        const char c = peek();
        if (c == '"') {
            std::string_view ignored;
            return readString(ignored);
        }
        if (c == '[' || c == '{') {
            const char close = c == '[' ? ']' : '}';
            ++at_;
            if (take(close)) {
                return true;
            }
            do {
                if (c == '{') {
                    std::string_view key;
                    if (!readString(key) || !take(':')) {
                        return false;
                    }
                }
                if (!skipValue(depth + 1)) {
                    return false;
                }
            } while (take(','));
            return take(close);
        }
        if (c == 't') {
            return takeWord("true");
        }
        if (c == 'f') {
            return takeWord("false");
        }
        if (c == 'n') {
            return takeWord("null");
        }
        Number ignored;
        return readNumber(ignored);
    }

    static bool idFromDigits(std::string_view digits, uint64_t& id) {
        // Nineteen digits are at most 9999999999999999999, below 2^64, so the sum cannot wrap
        // before the range check that follows.
        if (digits.empty() || digits.size() > 19) {
            return false;
        }
        uint64_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        if (value == 0 || value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return false;
        }
        id = value;
        return true;
    }

    // The caller passes `hasId` as false; "{}" succeeds and leaves it so.
    bool readAnswer(StandingAnswer& answer, bool& hasId) {
        if (!take('{')) {
            return false;
        }
        if (take('}')) {
            return true;
        }
        do {
            std::string_view key;
            if (!readString(key) || !take(':')) {
                return false;
            }
            // The peek() and takeWord() tests below do not skip space themselves.
            skipSpace();
            if (key == "id") {
                if (peek() == '"') {
                    std::string_view digits;
                    if (!readString(digits)) {
                        return false;
                    }
                    // A string that is no player id only clears `hasId`; the rest of the object
                    // must still be read to reach the next element.
                    hasId = idFromDigits(digits, answer.id);
                } else if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                    const size_t start = at_;
                    Number n;
                    if (!readNumber(n)) {
                        return false;
                    }
                    // The digits go through idFromDigits() again, so 5 and "5" obey the same
                    // range. The flags keep a sign or fraction out of the slice: 5.0 is no id.
                    hasId = n.integer && !n.negative && !n.overflow &&
                            idFromDigits(text_.substr(start, at_ - start), answer.id);
                } else if (!skipValue(2)) {
                    return false;
                }
            } else if (key == "banned") {
                if (takeWord("true")) {
                    answer.banned = true;
                } else if (takeWord("false")) {
                    answer.banned = false;
                } else if (!skipValue(2)) {
                    return false;
                }
            } else if ((key == "score" || key == "expires") &&
                       (peek() == '-' || (peek() >= '0' && peek() <= '9'))) {
                Number n;
                if (!readNumber(n)) {
                    return false;
                }
                if (key == "score") {
                    // 5000000000 becomes 4294967295; -3 and 1.5 become 0. `overflow` is tested
                    // before the value, which cannot be relied on then.
                    const uint64_t cap = std::numeric_limits<uint32_t>::max();
                    answer.score =
                        n.negative || !n.integer
                            ? 0
                            : static_cast<uint32_t>(n.overflow || n.value > cap ? cap : n.value);
                } else if (n.integer && !n.negative && !n.overflow &&
                           n.value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                    answer.expiresMs = static_cast<int64_t>(n.value);
                } else {
                    // Clears what an earlier "expires" in the same object may have set. 1.7e12
                    // ends here too, as its exponent makes it no integer.
                    answer.expiresMs.reset();
                }
            } else if (!skipValue(2)) {
                return false;
            }
        } while (take(','));
        return take('}');
    }

    // Only a view: the body must outlive the reader.
    std::string_view text_;
    // Never passes text_.size(); beyond it, substr() in takeWord() would throw.
    size_t at_ = 0;
};

}  // namespace

// "[]" gives an empty vector, an empty body none, so a caller can tell "no answers" from an
// unreadable reply.
std::optional<std::vector<StandingAnswer>> readStandingReply(std::string_view body) {
    Reader reader(body);
    std::vector<StandingAnswer> answers;
    if (!reader.readList(answers) || !reader.atEnd()) {
        return std::nullopt;
    }
    return answers;
}

// Ids 5 and 7 give "/api/v1/bans?ids=5,7"; no ids leave a bare "ids=". The count is not limited
// here, so the caller has to keep to kStandingIdsPerRequest.
std::string standingTarget(const std::vector<uint64_t>& ids) {
    std::string target = "/api/v1/bans?ids=";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) {
            target += ',';
        }
        target += std::to_string(ids[i]);
    }
    return target;
}

}  // namespace mv
