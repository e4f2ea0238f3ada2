#include "StrLib/StrLib.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <sstream>

namespace kestrin {
namespace {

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
    EXPECT_EQ(AsciiUpperCase(L"\u00e9t\u00e9 z{`@"), L"\u00e9T\u00e9 Z{`@");
}

TEST(Utf8, RoundTripsAndReplacesInvalidSequences) {
    const std::wstring text = L"Kestrin \u00c4\u20ac\U0001F600";
    EXPECT_EQ(Utf8ToWide(WideToUtf8(text)), text);
    EXPECT_EQ(WideToUtf8(L"\u00e9"), "\xC3\xA9");
    // Truncated sequence, stray continuation byte, overlong form, encoded surrogate.
    EXPECT_EQ(Utf8ToWide("a\xE2\x82"), L"a\uFFFD");
    EXPECT_EQ(Utf8ToWide("\x80z"), L"\uFFFDz");
    EXPECT_EQ(Utf8ToWide("\xC0\xAF"), L"\uFFFD");
    EXPECT_EQ(Utf8ToWide("\xED\xA0\x80"), L"\uFFFD");
}

TEST(NumberFormat, DecimalSeparatorIsADot) {
    // Whatever locale someone switched to, pinning brings back the dot.
    std::setlocale(LC_ALL, "");
    UseDotDecimalSeparator();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", 2.5);
    EXPECT_STREQ(buffer, "2.5");
    std::ostringstream stream;
    stream << 2.5;
    EXPECT_EQ(stream.str(), "2.5");
}

#ifdef _WIN32
TEST(AnsiConversion, EmptyTextStaysEmpty) {
    EXPECT_EQ(StringToAnsi(L""), "");
    EXPECT_EQ(StringFromAnsi(""), L"");
}

TEST(AnsiConversion, SingleByteCodePageKeepsLengthsAndRoundTrips) {
    // Every byte of a single-byte code page widens to one code unit and narrows back unchanged.
    AnsiString all;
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
    ASSERT_EQ(narrowed.size(), 3u);
    EXPECT_EQ(narrowed[0], 'a');
    EXPECT_NE(narrowed[1], '\0');
    EXPECT_EQ(narrowed[2], 'b');
    EXPECT_NE(StringFromAnsi(narrowed), L"a\u4e2db");
}
#endif

}  // namespace
}  // namespace kestrin
