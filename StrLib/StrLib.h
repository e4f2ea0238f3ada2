#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace kestrin {

// 8-bit text: bytes in the system's ANSI code page, one byte per character.
using AnsiString = std::string;

// Code page and flags of the two conversions. The system's ANSI code page (CP_ACP) both ways.
inline constexpr unsigned kToAnsiCodePage = 0;
inline constexpr unsigned long kToAnsiFlags = 0;
inline constexpr unsigned kFromAnsiCodePage = 0;
inline constexpr unsigned long kFromAnsiFlags = 0;

// Unicode text to 8-bit text in the ANSI code page. Characters the code page lacks become its
// best-fit or default character. The result has one byte per UTF-16 code unit where the code page
// is single-byte; otherwise as many bytes as the conversion produced. Never fails. On Windows the
// system's ANSI code page; natively a fixed one, Windows-1252 ("?" for what it lacks), so that
// portable code that meets ANSI text can be tested.
[[nodiscard]] AnsiString StringToAnsi(const std::wstring& text);

// 8-bit text in the ANSI code page to Unicode text: one UTF-16 code unit per byte where the code
// page is single-byte; otherwise as many as the conversion produced. Never fails. On Windows the
// system's ANSI code page; natively Windows-1252, as the system decodes it.
[[nodiscard]] std::wstring StringFromAnsi(const AnsiString& text);

// `text` with a backslash appended unless it already ends in one; an empty text stays empty.
[[nodiscard]] std::wstring WithTrailingBackslash(const std::wstring& text);

// Upper-cases the ASCII letters a to z and leaves every other character unchanged.
[[nodiscard]] std::wstring AsciiUpperCase(std::wstring text);

// One character of any character type (a byte of UTF-8 text included): the ASCII letters a to z
// upper-cased, every other value unchanged.
template <std::integral Char>
[[nodiscard]] constexpr Char AsciiUpperCase(Char c) noexcept {
    return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

// Conversions between UTF-8 and Unicode text for settings files and logs of tests. Invalid UTF-8
// sequences become U+FFFD; unpaired surrogates become U+FFFD in UTF-8.
[[nodiscard]] std::wstring Utf8ToWide(const std::string& text);
[[nodiscard]] std::string WideToUtf8(const std::wstring& text);

// Whether `text` is well-formed UTF-8: no truncated sequence, stray continuation byte, overlong
// form, encoded surrogate or code point beyond U+10FFFF.
[[nodiscard]] bool IsUtf8(std::string_view text);

// UTF-16 text in little-endian byte order (no byte order mark expected) to Unicode text. An odd
// last byte is ignored; an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::wstring Utf16LeToWide(std::string_view bytes);

// `text` as one line that a terminal or a record shows as it is: C0 and C1 controls, DEL, the
// line and paragraph separators, the direction marks (the Arabic letter mark too), embeddings,
// overrides and isolates, and the invisible zero-width characters (space, non-joiner, joiner, the
// byte order mark) are each replaced by "?", so that no text from a server, a certificate or the
// settings can move the cursor, begin a line of its own, reorder what is shown or hide within a
// word that looks like another. The one sanitising of a line for
// the console, the run's record and the descriptions of a secure session.
[[nodiscard]] std::wstring SingleLine(std::wstring text);

// Makes the process's number formatting independent of the user's regional settings: the decimal
// separator is "." for C and C++ formatting alike. The entry point calls it before anything else
// formats a number; safe to call again.
void UseDotDecimalSeparator();

}  // namespace kestrin
