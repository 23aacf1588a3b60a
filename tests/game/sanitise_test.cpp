/*
 * Runs a table of inputs through sanitiseText, which edits the string in place, to pin down which
 * caret codes vanish and when angle brackets are escaped, then checks replaceAll on its own.
 */
#include "game/sanitise.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

struct Case {
    const char* input;
    // A plain number rather than a named mode, so that a row can pass a value such as 7.
    uint8_t mode;
    const char* expected;
};

TEST(SanitiseText, Table) {
    const Case cases[] = {
        {"^1Play^7er", ForConsole, "Player"},
        {"^2<b>hi</b>", ForHtml, "&lt;b&gt;hi&lt;/b&gt;"},
        {"a & b", ForHtml, "a & b"},
        {"^^11", ForConsole, "^1"},  // the caret brought next to the 1 survives the 1-pass
        {"^^21", ForConsole, "^1"},  // the 1-pass finds nothing; the 2-pass leaves ^1
        {"end^", ForConsole, "end^"},
        {"^a", ForConsole, "^a"},
        {"", ForConsole, ""},
        {"", ForHtml, ""},
        {"<x>", ForHtml, "&lt;x&gt;"},
        {"<x>", ForConsole, "<x>"},
        {"^0^1^2^3^4^5^6^7^8^9", ForConsole, ""},
        {"\"quotes\" 'stay'\t", ForHtml, "\"quotes\" 'stay'\t"},
        {"<^1>", 7, "&lt;&gt;"},  // any non-zero mode escapes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::string text = c.input;
        sanitiseText(text, c.mode);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(ReplaceAll, InsertedTextIsNotSearchedAgain) {
    std::string text = "aaa";
    // The replacement contains the search text, so a search that restarted inside it would never
    // end.
    replaceAll(text, "a", "aa");
    EXPECT_EQ(text, "aaaaaa");
    text = "xyx";
    replaceAll(text, "x", "");
    EXPECT_EQ(text, "y");
}

}  // namespace
}  // namespace mv
