#include <array>

#include "StrLib/StrLib.h"

namespace kestrin {

namespace {

// Windows-1252 between 0x80 and 0x9F; the rest of the code page is Latin-1. The five bytes that
// Windows-1252 leaves undefined decode to the C1 control of the same value, as the system's
// conversion does.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

wchar_t FromByte(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9F ? static_cast<wchar_t>(kHighControls[byte - 0x80])
                                        : static_cast<wchar_t>(byte);
}

char ToByte(wchar_t c) {
    for (unsigned byte = 0; byte < 0x100; ++byte) {
        if (FromByte(static_cast<unsigned char>(byte)) == c) {
            return static_cast<char>(byte);
        }
    }
    return '?';
}

}  // namespace

AnsiString StringToAnsi(const std::wstring& text) {
    AnsiString result;
    result.reserve(text.size());
    for (const wchar_t c : text) {
        result += ToByte(c);
    }
    return result;
}

std::wstring StringFromAnsi(const AnsiString& text) {
    std::wstring result;
    result.reserve(text.size());
    for (const char c : text) {
        result += FromByte(static_cast<unsigned char>(c));
    }
    return result;
}

}  // namespace kestrin
