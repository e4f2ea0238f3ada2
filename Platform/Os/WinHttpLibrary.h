#pragma once

// WinHTTP's proxy functions, loaded from the system folder only like the libraries of
// SystemLibraries.h (and kept apart from them: winhttp.h and wininet.h cannot be included
// together). Windows only.
#include <windows.h>
#include <winhttp.h>

namespace kestrin {

struct WinHttpApi {
    decltype(&::WinHttpOpen) WinHttpOpen = nullptr;
    decltype(&::WinHttpCloseHandle) WinHttpCloseHandle = nullptr;
    decltype(&::WinHttpSetTimeouts) WinHttpSetTimeouts = nullptr;
    decltype(&::WinHttpGetIEProxyConfigForCurrentUser) WinHttpGetIEProxyConfigForCurrentUser =
        nullptr;
    decltype(&::WinHttpGetProxyForUrl) WinHttpGetProxyForUrl = nullptr;
};

// winhttp.dll from the system folder, loaded at the first call and kept; null when it or one of
// its functions cannot be had. Thread-safe.
[[nodiscard]] const WinHttpApi* WinHttp() noexcept;

}  // namespace kestrin
