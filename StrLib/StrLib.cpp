#include "StrLib/StrLib.h"

#include <clocale>
#include <locale>
#include <string_view>

namespace kestrin {

std::wstring WithTrailingBackslash(const std::wstring& text) {
    if (text.empty() || text.back() == L'\\') {
        return text;
    }
    return text + L'\\';
}

std::wstring AsciiUpperCase(std::wstring text) {
    for (wchar_t& c : text) {
        c = AsciiUpperCase(c);
    }
    return text;
}

namespace {

// The characters that SingleLine shows as "?".
bool IsLineBreaker(wchar_t c) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    const bool marks = c == 0x061C || (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 ||
                       (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
    return control || marks;
}

}  // namespace

std::wstring SingleLine(std::wstring text) {
    for (wchar_t& c : text) {
        if (IsLineBreaker(c)) {
            c = L'?';
        }
    }
    return text;
}

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendWide(std::wstring& out, char32_t cp) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (cp >> 10));
            out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
            return;
        }
    }
    out += static_cast<wchar_t>(cp);
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

namespace {

// Decodes the UTF-8 sequence at `text[at]` into `cp` and returns its length in bytes. On an
// invalid sequence (a truncated one, a stray continuation byte, an overlong form, an encoded
// surrogate, a code point beyond U+10FFFF) `cp` is U+FFFD and the length is that of the bytes to
// skip, at least one.
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& cp) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char lead = p[at];
    std::size_t extra = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        cp = kReplacement;
        return 1;
    }
    std::size_t k = 1;
    for (; k <= extra; ++k) {
        if (at + k >= n || (p[at + k] & 0xC0) != 0x80) {
            break;
        }
        cp = (cp << 6) | (p[at + k] & 0x3F);
    }
    if (k <= extra) {
        cp = kReplacement;
        return k;
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = kReplacement;
    }
    return extra + 1;
}

}  // namespace

std::wstring Utf8ToWide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        i += DecodeUtf8(text, i, cp);
        AppendWide(out, cp);
    }
    return out;
}

bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t length = DecodeUtf8(text, i, cp);
        // U+FFFD written out is three bytes; a replaced sequence is whatever was skipped.
        if (cp == kReplacement && text.substr(i, length) != "\xEF\xBF\xBD") {
            return false;
        }
        i += length;
    }
    return true;
}

std::wstring Utf16LeToWide(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size() / 2);
    const auto unitAt = [bytes](std::size_t i) -> char32_t {
        return static_cast<unsigned char>(bytes[2 * i]) |
               (static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
    };
    const std::size_t units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t cp = unitAt(i);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && unitAt(i + 1) >= 0xDC00 &&
            unitAt(i + 1) <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unitAt(i + 1) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        AppendWide(out, cp);
    }
    return out;
}

std::string WideToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() &&
                static_cast<char32_t>(text[i + 1]) >= 0xDC00 &&
                static_cast<char32_t>(text[i + 1]) <= 0xDFFF) {
                cp =
                    0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
                ++i;
            }
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

void UseDotDecimalSeparator() {
    // The C runtime and the C++ global locale both start as "C", but a library or a later call
    // might switch them to the user's locale; pin the numeric category to "C" either way.
    std::setlocale(LC_NUMERIC, "C");
    std::locale::global(std::locale(std::locale(), std::locale::classic(), std::locale::numeric));
}

}  // namespace kestrin
