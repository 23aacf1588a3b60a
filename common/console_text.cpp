#include "common/console_text.h"

namespace mv {
namespace {

bool isC1(unsigned char c) {
    return c >= 0x80 && c <= 0x9F;
}
bool isContinuation(unsigned char c) {
    return c >= 0x80 && c <= 0xBF;
}

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at `at`, or 0 when none starts there.
size_t utf8Length(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (!isContinuation(static_cast<unsigned char>(text[at + i]))) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string consoleSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (const size_t length = utf8Length(text, i); length != 0) {
            if (c == 0xC2 && isC1(static_cast<unsigned char>(text[i + 1]))) {
                out += '?';  // a C1 control written in UTF-8
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
            continue;
        }
        out += (c < 0x20 || c == 0x7F || isC1(c)) ? '?' : static_cast<char>(c);
        ++i;
    }
    return out;
}

}  // namespace mv
