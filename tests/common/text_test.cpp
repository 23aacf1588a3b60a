/*
 * Checks the ASCII text helpers: comparing and lowering without regard to case, reading hex
 * digits, and three escapes that differ in which characters they replace.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace mv {
namespace {

TEST(Text, CaseIsIgnoredForAsciiLettersOnly) {
    EXPECT_TRUE(equalsIgnoreCase("LocalHost", "localhost"));
    EXPECT_TRUE(equalsIgnoreCase("", ""));
    EXPECT_FALSE(equalsIgnoreCase("localhost", "localhos"));
    // These two differ by 0x20, just as a letter pair does, so a comparison that merely ignored
    // that bit would wrongly match them.
    EXPECT_FALSE(equalsIgnoreCase("a[", "A{"));  // '[' and '{' are not a case pair
    EXPECT_TRUE(startsWithIgnoreCase("Chunked, gzip", "chunked"));
    EXPECT_FALSE(startsWithIgnoreCase("chunk", "chunked"));
    // The two bytes of the accented letter lie above 0x7F and must come out unchanged.
    EXPECT_EQ(lowerAscii("Transfer-ENCODING: \xC3\x89"), "transfer-encoding: \xC3\x89");
}

TEST(Text, HexDigits) {
    EXPECT_EQ(hexDigitValue('0'), 0);
    EXPECT_EQ(hexDigitValue('9'), 9);
    EXPECT_EQ(hexDigitValue('a'), 10);
    EXPECT_EQ(hexDigitValue('F'), 15);
    EXPECT_EQ(hexDigitValue('g'), -1);
    EXPECT_EQ(hexDigitValue(' '), -1);
}

TEST(Text, EachEscapeKeepsItsOwnRule) {
    const std::string text = "<a href=\"x\">Tom & Jerry's</a>";
    EXPECT_EQ(escapeHtml(text), "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry's&lt;/a&gt;");
    // Only the XML form replaces the apostrophe; the bracket form below leaves quotes and
    // ampersands alone as well.
    EXPECT_EQ(escapeXml(text), "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&apos;s&lt;/a&gt;");
    EXPECT_EQ(escapeTagBrackets(text), "&lt;a href=\"x\"&gt;Tom & Jerry's&lt;/a&gt;");
}

}  // namespace
}  // namespace mv
