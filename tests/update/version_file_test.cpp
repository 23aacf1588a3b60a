/*
 * Checks the helpers that take a version text apart and judge the address in it: splitting the
 * body into version and address, trimming the address's end, deciding whether it may be opened,
 * and making text fit to print. The split leaves a closing line break in the address, which the
 * address check refuses, so trimming is a step of its own between the two. Each test calls one
 * helper directly, with no shared state.
 */
#include "update/version_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/download_address.h"

namespace mv {
namespace {

// In "1.1.0\r\n" the line feed is at index 6, so five characters are kept; with LF alone it is at
// index 5 and four are kept, which gives "1.1.".
TEST(VersionFileTest, SplitsAtTheFirstLineFeedDroppingTheByteBeforeIt) {
    struct Row {
        std::string body;
        std::optional<VersionFile> expected;
    };
    const Row rows[] = {
        {"1.1.0\r\nhttp://dl.example/m.zip", VersionFile{"1.1.0", "http://dl.example/m.zip"}},
        // LF alone: the last character of the version goes with the CR's place.
        {"1.1.0\nhttp://dl.example/m.zip", VersionFile{"1.1.", "http://dl.example/m.zip"}},
        // The closing line break stays part of the address; only the first
        // line feed splits.
        {"1.2.0\r\nhttp://a\r\nmore\r\n", VersionFile{"1.2.0", "http://a\r\nmore\r\n"}},
        // A line feed as the first byte: the version is the whole body.
        {"\nhttp://a", VersionFile{"\nhttp://a", "http://a"}},
        {"1.2.0\r\n", VersionFile{"1.2.0", ""}},
        {"1.2.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        const auto got = splitVersionFile(row.body);
        // A mismatch ends the test here, so the reads of row.expected below happen with a value
        // present.
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            EXPECT_EQ(got->version, row.expected->version);
            EXPECT_EQ(got->downloadAddress, row.expected->downloadAddress);
        }
    }
}

TEST(VersionFileTest, AddressLosesOnlyItsClosingLineBreakAndBlanks) {
    EXPECT_EQ(trimAddress("http://a/b\r\n"), "http://a/b");
    EXPECT_EQ(trimAddress("http://a/b \t\n\n"), "http://a/b");
    EXPECT_EQ(trimAddress("  http://a/b"), "  http://a/b");
    EXPECT_EQ(trimAddress("http://a/\r\nb"), "http://a/\r\nb");
    EXPECT_EQ(trimAddress("\r\n"), "");
}

TEST(VersionFileTest, OnlyPlainWebAddressesAreSafeToOpen) {
    struct Row {
        std::string address;
        bool safe;
    };
    // The address with a NUL in it needs its length given: 7 for the scheme, 10 for the host, then
    // "/x", the NUL and "y" make 21. Built from the literal alone it would end before the NUL and
    // look like a good address.
    const Row rows[] = {
        {"http://dl.example/Morvellan-1.2.0.zip", true},
        {"https://dl.example/get?v=1.2.0&os=win#top", true},
        {"HTTPS://DL.EXAMPLE/x", true},
        {"http://", false},
        {"https://", false},
        {"file:///etc/passwd", false},
        {"file://C:/Windows/System32/calc.exe", false},
        {"C:\\Windows\\System32\\calc.exe", false},
        {"\\\\server\\share\\setup.exe", false},
        {"/usr/bin/xterm", false},
        {"calc.exe", false},
        {"cmd /c del *", false},
        {"javascript:alert(1)", false},
        {"ftp://dl.example/x", false},
        {"httpx://dl.example/x", false},
        {" http://dl.example/x", false},
        {"http://dl.example/a b", false},
        {"http://dl.example/x\r\nhttp://other", false},
        {"http://dl.example/x\ttab", false},
        {std::string("http://dl.example/x\0y", 21), false},
        {"http://dl.example/\x1b]0;owned\x07", false},
        {"http://dl.example/\x7f", false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(safeDownloadAddress(row.address), row.safe);
    }
}

TEST(VersionFileTest, PrintableTextShowsControlBytesAsQuestionMarks) {
    EXPECT_EQ(printableText("1.2.0"), "1.2.0");
    // Bytes are replaced one for one: escape and bell become question marks, while the printable
    // "]0;x" between them stays.
    EXPECT_EQ(printableText("1.2\x1b]0;x\x07"), "1.2?]0;x?");
    EXPECT_EQ(printableText("a\r\nb\x7f"), "a??b?");
}

}  // namespace
}  // namespace mv
