#pragma once

// How a system library is loaded from the system folder only and its functions looked up, for
// SystemLibraries_win.cpp and WinHttpLibrary_win.cpp (whose headers cannot meet in one file:
// wininet.h and winhttp.h declare the same names differently). Windows only.
#include <windows.h>

namespace kestrin::system_library {

// Looks up `name` in `module` into `function`; false when it is missing.
template <typename Function>
inline bool Resolve(HMODULE module, const char* name, Function& function) noexcept {
    const FARPROC address = GetProcAddress(module, name);
    // A function pointer travels through void(*)(), the one cast between function pointer types
    // that the compiler accepts without a warning.
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
    return address != nullptr;
}

// The library `name` from the system folder (LOAD_LIBRARY_SEARCH_SYSTEM32: neither the program's
// folder nor the current directory nor PATH is searched), with the functions that `resolve` fills
// in; null when any of that fails. The library is never freed.
template <typename Api, typename ResolveAll>
inline const Api* Load(const wchar_t* name, ResolveAll resolve) noexcept {
    const HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        return nullptr;
    }
    static Api api;
    if (!resolve(module, api)) {
        api = Api{};
        return nullptr;
    }
    return &api;
}

}  // namespace kestrin::system_library
