/*
 * Checks the text helpers that the rest of the program builds on: path endings, ASCII upper case,
 * conversion between wide text and UTF-8, UTF-16LE or the ANSI code page, and the decimal
 * separator. Most cases are pairs of input and expected output, with invalid input expected to
 * give replacement characters instead of an error. The decimal separator test changes the locale
 * of the whole process; the others just call functions and compare results.
 */
#include "StrLib/StrLib.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <sstream>

namespace kestrin {
namespace {

// Empty text stays empty, since a lone backslash would mean the root of the current drive. A
// forward slash does not count as an ending, so "C:\Apps/" still gets its backslash.
TEST(WithTrailingBackslash, AppendsOnlyWhereMissing) {
    const struct {
        std::wstring in, out;
    } cases[] = {
        {L"", L""},
        {L"C:\\Apps", L"C:\\Apps\\"},
        {L"C:\\Apps\\", L"C:\\Apps\\"},
        {L"C:\\Apps\\\\", L"C:\\Apps\\\\"},
        {L"\\", L"\\"},
        {L"C:\\Apps/", L"C:\\Apps/\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WithTrailingBackslash(c.in), c.out) << WideToUtf8(c.in);
    }
}

TEST(AsciiUpperCase, ChangesOnlyAsciiLetters) {
    EXPECT_EQ(AsciiUpperCase(L"d:\\apps\\update.exe"), L"D:\\APPS\\UPDATE.EXE");
    // The characters {, ` and @ lie directly beside the ASCII letter ranges and would change if a
    // bound were off by one.
    EXPECT_EQ(AsciiUpperCase(L"\u00e9t\u00e9 z{`@"), L"\u00e9T\u00e9 Z{`@");
}

TEST(Utf8, RoundTripsAndReplacesInvalidSequences) {
    // The three characters take two, three and four bytes in UTF-8; the last is a surrogate pair
    // where wchar_t has 16 bits.
    const std::wstring text = L"Kestrin \u00c4\u20ac\U0001F600";
    EXPECT_EQ(Utf8ToWide(WideToUtf8(text)), text);
    EXPECT_EQ(WideToUtf8(L"\u00e9"), "\xC3\xA9");
    // Truncated sequence, stray continuation byte, overlong form, encoded surrogate.
    EXPECT_EQ(Utf8ToWide("a\xE2\x82"), L"a\uFFFD");
    EXPECT_EQ(Utf8ToWide("\x80z"), L"\uFFFDz");
    // The whole bad sequence gives one U+FFFD, not one per byte; the same goes for the three bytes
    // of the surrogate below.
    EXPECT_EQ(Utf8ToWide("\xC0\xAF"), L"\uFFFD");
    EXPECT_EQ(Utf8ToWide("\xED\xA0\x80"), L"\uFFFD");
}

// The row "U+FFFD written out" rules out a shortcut: decoding and then looking for U+FFFD would
// reject text that is valid.
TEST(Utf8, IsUtf8AcceptsOnlyWellFormedText) {
    const struct {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ASCII", "ServerUser=x\r\n", true},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
        {"U+FFFD written out", "\xEF\xBF\xBD", true},
        {"NUL", std::string("a\0b", 3), true},
        {"Windows-1252 e acute", "caf\xE9", false},
        {"truncated at the end", "a\xE2\x82", false},
        {"stray continuation", "\x80", false},
        {"overlong", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
        {"UTF-16 byte order mark", "\xFF\xFE[", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsUtf8(c.text), c.valid) << c.name;
    }
}

// The low byte comes first: AC 20 is U+20AC, and 3D D8 00 DE is the pair D83D DE00, U+1F600. After
// a lone high surrogate the next unit is kept, and an odd last byte is dropped without a
// replacement. The strings need explicit lengths because they contain zero bytes.
TEST(Utf16Le, DecodesPairsAndReplacesLoneSurrogates) {
    const struct {
        const char* name;
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"empty", "", L""},
        {"ASCII and e acute", std::string("a\0\xE9\0", 4), L"a\u00e9"},
        {"euro sign", std::string("\xAC\x20", 2), L"\u20ac"},
        {"a pair", std::string("\x3D\xD8\x00\xDE", 4), L"\U0001F600"},
        {"a lone high surrogate", std::string("\x3D\xD8z\0", 4), L"\uFFFDz"},
        {"a lone low surrogate", std::string("\x00\xDE", 2), L"\uFFFD"},
        {"an odd last byte", std::string("a\0b", 3), L"a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf16LeToWide(c.bytes), c.text) << c.name;
    }
}

TEST(NumberFormat, DecimalSeparatorIsADot) {
    // Whatever locale someone switched to, pinning brings back the dot.
    std::setlocale(LC_ALL, "");
    UseDotDecimalSeparator();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", 2.5);
    EXPECT_STREQ(buffer, "2.5");
    std::ostringstream stream;
    // Streams follow the C++ global locale and not setlocale, so both ways of printing are
    // checked. A stream takes its locale when it is built, hence after the call.
    stream << 2.5;
    EXPECT_EQ(stream.str(), "2.5");
}

// On Windows the system's ANSI code page, which is Windows-1252 in the tests' Wine prefix;
// natively the fixed Windows-1252 of the portable code's tests.
TEST(AnsiConversion, EmptyTextStaysEmpty) {
    EXPECT_EQ(StringToAnsi(L""), "");
    EXPECT_EQ(StringFromAnsi(""), L"");
}

TEST(AnsiConversion, SingleByteCodePageKeepsLengthsAndRoundTrips) {
    // Every byte of a single-byte code page widens to one code unit and narrows back unchanged.
    AnsiString all;
    // Starts at 1 to leave out NUL, giving 255 bytes. The counter is an int because an unsigned
    // char could never reach 256.
    for (int b = 1; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    const std::wstring wide = StringFromAnsi(all);
    EXPECT_EQ(wide.size(), all.size());
    EXPECT_EQ(StringToAnsi(wide).size(), wide.size());
    const std::wstring path = L"C:\\Program Files\\Kestrin \u00e9t\u00e9\\User";
    EXPECT_EQ(StringFromAnsi(StringToAnsi(path)), path);
    EXPECT_EQ(StringToAnsi(L"\u00e9"), "\xE9");  // Windows-1252
}

TEST(AnsiConversion, CharacterOutsideTheCodePageIsReplaced) {
    const AnsiString narrowed = StringToAnsi(L"a\u4e2db");
    // Fatal on failure, since the lines below index three characters.
    ASSERT_EQ(narrowed.size(), 3u);
    EXPECT_EQ(narrowed[0], 'a');
    // Which character replaces the lost one is left open, but a NUL would cut the text short for C
    // functions.
    EXPECT_NE(narrowed[1], '\0');
    EXPECT_EQ(narrowed[2], 'b');
    EXPECT_NE(StringFromAnsi(narrowed), L"a\u4e2db");
}

TEST(AnsiConversion, IsWindows1252) {
    // The first three bytes lie in 0x80 to 0x9F, where Windows-1252 departs from Latin-1; from
    // 0xA0 on, byte and code point are equal.
    EXPECT_EQ(StringFromAnsi("\x80\x8A\x9F\xA0\xE9\xFF"), L"\u20ac\u0160\u0178\u00a0\u00e9\u00ff");
    EXPECT_EQ(StringToAnsi(L"\u20ac\u2122"), "\x80\x99");
}

}  // namespace
}  // namespace kestrin
