/*
 * Turns a system or COM error code into message text: the system's own wording with its tail
 * trimmed, or the code in hex when no text is left.
 */
#include <windows.h>

#include <cstdio>

#include "Platform/Com/OleError.h"
#include "Platform/UniqueHandle.h"

namespace kestrin {

namespace {

struct LocalMemoryTraits {
    using Handle = wchar_t*;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle handle) noexcept { LocalFree(handle); }
};

}  // namespace

// Everything up to the space goes, control characters included: L"Access is denied.\r\n" becomes
// L"Access is denied".
std::wstring TrimTrailingPunctuation(std::wstring text) {
    while (!text.empty() && (text.back() <= L' ' || text.back() == L'.')) {
        text.pop_back();
    }
    return text;
}

std::wstring OleSysErrorMessage(long errorCode) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(errorCode), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // FormatMessageW allocated this buffer, so LocalFree must release it, also when building the
    // string below throws.
    const UniqueHandle<LocalMemoryTraits> owner(buffer);
    std::wstring text = length != 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
    text = TrimTrailingPunctuation(std::move(text));
    if (text.empty()) {
        wchar_t fallback[32];
        // Padded to eight hex digits: 5 gives "OLE error 00000005".
        std::swprintf(fallback, sizeof fallback / sizeof fallback[0], L"OLE error %.8lX",
                      static_cast<unsigned long>(errorCode));
        text = fallback;
    }
    return text;
}

}  // namespace kestrin
