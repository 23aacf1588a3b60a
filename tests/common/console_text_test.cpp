/*
 * Runs consoleSafe over a table of inputs and expected outputs. A control character becomes one
 * question mark, be it a C0 byte, DEL, a lone C1 byte or a C1 character written as two UTF-8
 * bytes, while colour codes, markup and other UTF-8 text pass through unchanged.
 */
#include "common/console_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mv {
namespace {

using namespace std::string_literals;

TEST(ConsoleSafe, ControlsOfEveryKindBecomeAQuestionMark) {
    struct Case {
        const char* what;
        // A std::string, so that a row can hold a NUL: with the s suffix "a\0b"s keeps all three
        // bytes.
        std::string in;
        std::string out;
    };
    // Some literals are split after \x9b because a hex escape swallows each hex digit that
    // follows, so "\x9b2J" would not be the byte 9B and then "2J".
    const std::vector<Case> table = {
        {"plain text", "Player One", "Player One"},
        {"empty", "", ""},
        {"colour codes and markup stay", "^1<b>&", "^1<b>&"},
        {"title change by OSC", "a\x1b]0;pwned\x07z", "a?]0;pwned?z"},
        {"screen clear", "\x1b[2J\x1b[H", "?[2J?[H"},
        {"every C0 byte", "\x01\x02\t\n\r\x1f"s, "??????"},
        {"NUL", "a\0b"s, "a?b"},
        {"DEL", "a\x7f", "a?"},
        {"space and tilde are text", " ~", " ~"},
        {"C1 bytes on their own",
         "\x80x\x9b"
         "2J\x9d"
         "0;t\x9c",
         "?x?2J?0;t?"},
        {"C1 in UTF-8 is one mark",
         "\xc2\x9b"
         "2J\xc2\x80\xc2\x9f",
         "?2J??"},
        {"C2 before other bytes is kept", "\xc2\xa0\xc2\xbf\xc2", "\xc2\xa0\xc2\xbf\xc2"},
        {"C2 C2 9B", "\xc2\xc2\x9b", "\xc2?"},
        {"C1 byte after a cut lead", "\xe2\x9b", "\xe2?"},
        {"overlong lead C0 is no character", "\xc0\x9b", "\xc0?"},
        {"UTF-8 letters stay, 80..9F inside them too", "J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x98\x80",
         "J\xc3\xb6rg \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"0xA0 and above stay", "\xa0\xff", "\xa0\xff"},
    };
    for (const Case& c : table) {
        EXPECT_EQ(consoleSafe(c.in), c.out) << c.what;
    }
}

}  // namespace
}  // namespace mv
