/*
 * Works byte by byte over ASCII, leaving bytes above 127 as they are. The comparisons and the edit
 * distance fold case through one helper, so they agree on which letters are equal. The three
 * public escapers share one replacement loop and differ only in the set of characters they pass to
 * it.
 */
#include "common/text.h"

#include <algorithm>
#include <vector>

namespace mv {
namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Appends text to out with each byte in `special` replaced by its entity.
std::string escape(std::string_view text, std::string_view special) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Each input byte is looked at once, so the '&' of an entity just written is not escaped
        // again.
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
            // Any other character in the set would also land here, so callers may pass only the
            // five handled ones.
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
    // With equal lengths, the prefix test covers the whole of both texts.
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

size_t editDistanceIgnoringCase(std::string_view mixedA, std::string_view mixedB) {
    const std::string a = lowerAscii(mixedA);
    const std::string b = lowerAscii(mixedB);
    // One row of the distance table is kept: before pass i, row[j] is the distance from the first
    // i-1 characters of a to the first j of b. For "Port" and "prt" it goes from 0 1 2 3 to 4 3 2
    // 1, giving 1.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before the overwrite, because the next column needs it as its diagonal.
            const size_t above = row[j];
            const size_t replace = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({replace, above + 1, row[j - 1] + 1});
            diagonal = above;
        }
    }
    return row[b.size()];
}

NearestName nearestName(std::string_view name, std::span<const std::string_view> known) {
    NearestName best;
    for (size_t i = 0; i < known.size(); ++i) {
        const size_t distance = editDistanceIgnoringCase(name, known[i]);
        // Strictly less, so an earlier name keeps a tie.
        if (distance < best.distance) {
            best = {i, distance};
        }
    }
    return best;
}

}  // namespace mv
