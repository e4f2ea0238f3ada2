/*
 * Converts between UTF-16 and ANSI strings through the Win32 conversion calls. Both directions
 * first try one output unit per input unit, ask for the exact size only when that is too small,
 * and trim the result to what was written. Lengths are passed explicitly, so embedded nulls are
 * converted too. A failed conversion gives an empty string.
 */
#include <windows.h>

#include <climits>

#include "StrLib/StrLib.h"

namespace kestrin {

AnsiString StringToAnsi(const std::wstring& text) {
    // The calls take int lengths and reject a length of zero, so neither case may reach them.
    if (text.empty() || text.size() > INT_MAX) {
        return {};
    }
    const int units = static_cast<int>(text.size());
    AnsiString result(text.size(), '\0');
    int written = WideCharToMultiByte(kToAnsiCodePage, kToAnsiFlags, text.data(), units,
                                      result.data(), units, nullptr, nullptr);
    // Three characters of two bytes each, say, overflow the three-byte buffer; the sizing call
    // then returns 6.
    if (written == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        // A double-byte code page: take the size the conversion asks for.
        const int needed = WideCharToMultiByte(kToAnsiCodePage, kToAnsiFlags, text.data(), units,
                                               nullptr, 0, nullptr, nullptr);
        result.assign(static_cast<size_t>(needed > 0 ? needed : 0), '\0');
        written = needed > 0 ? WideCharToMultiByte(kToAnsiCodePage, kToAnsiFlags, text.data(),
                                                   units, result.data(), needed, nullptr, nullptr)
                             : 0;
    }
    // Keep only what was converted (the full length in a single-byte code page).
    result.resize(static_cast<size_t>(written > 0 ? written : 0));
    return result;
}

std::wstring StringFromAnsi(const AnsiString& text) {
    if (text.empty() || text.size() > INT_MAX) {
        return {};
    }
    const int bytes = static_cast<int>(text.size());
    std::wstring result(text.size(), L'\0');
    int written = MultiByteToWideChar(kFromAnsiCodePage, kFromAnsiFlags, text.data(), bytes,
                                      result.data(), bytes);
    if (written == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        const int needed =
            MultiByteToWideChar(kFromAnsiCodePage, kFromAnsiFlags, text.data(), bytes, nullptr, 0);
        result.assign(static_cast<size_t>(needed > 0 ? needed : 0), L'\0');
        written = needed > 0 ? MultiByteToWideChar(kFromAnsiCodePage, kFromAnsiFlags, text.data(),
                                                   bytes, result.data(), needed)
                             : 0;
    }
    // Two double-byte characters are 4 bytes but give 2 units; the unused 2 are cut off here.
    result.resize(static_cast<size_t>(written > 0 ? written : 0));
    return result;
}

}  // namespace kestrin
