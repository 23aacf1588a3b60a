/*
 * Folds case and escapes markup byte by byte. The comparisons share one fold, equality being a
 * prefix test on equal lengths, and the public escapers differ only in the set of characters they
 * hand to one common loop.
 */
#include "common/text.h"

namespace mv {
namespace {

// The bytes of multi-byte UTF-8 characters lie outside 'A'..'Z' and pass unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Appends text to out with each byte in `special` replaced by its entity.
std::string escape(std::string_view text, std::string_view special) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input means an inserted '&' is not escaped again: "<" gives "&lt;", not
    // "&amp;lt;".
    for (char c : text) {
        if (special.find(c) == std::string_view::npos) {
            out.push_back(c);
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            // Every set passed in below holds only these five characters; a new one needs its own
            // case, or it would come out as "&apos;".
            default:  // '\''
                out += "&apos;";
                break;
        }
    }
    return out;
}

}  // namespace

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lower(c);
    }
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && startsWithIgnoreCase(a, b);
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[i]) != lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string escapeHtml(std::string_view text) {
    return escape(text, "&<>\"");
}

std::string escapeXml(std::string_view text) {
    return escape(text, "&<>\"'");
}

std::string escapeTagBrackets(std::string_view text) {
    return escape(text, "<>");
}

}  // namespace mv
