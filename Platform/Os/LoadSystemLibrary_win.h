#pragma once

// How a system library is loaded from the system folder only and its functions looked up, for
// SystemLibraries_win.cpp and WinHttpLibrary_win.cpp (whose headers cannot meet in one file:
// wininet.h and winhttp.h declare the same names differently). Windows only.
#include <windows.h>

#include <string>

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

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);

// The system's SetDefaultDllDirectories; null where the loader predates the search flags.
inline SetDefaultDllDirectoriesFunction SetDefaultDllDirectoriesOfSystem() noexcept {
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    SetDefaultDllDirectoriesFunction function = nullptr;
    if (kernel32 != nullptr) {
        (void)Resolve(kernel32, "SetDefaultDllDirectories", function);
    }
    return function;
}

// The library `name` from the system folder only. With the loader's search flags
// (LOAD_LIBRARY_SEARCH_SYSTEM32) neither the program's folder nor the current directory nor PATH
// is searched, for the library or what it imports. Without them it is loaded by its full path,
// and LOAD_WITH_ALTERED_SEARCH_PATH makes the system folder, not the program's, the first place
// searched for the libraries it imports in turn.
inline HMODULE LoadFromSystemFolder(const wchar_t* name) noexcept {
    if (SetDefaultDllDirectoriesOfSystem() != nullptr) {
        return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return nullptr;
    }
    const std::wstring path = std::wstring(folder, length) + L"\\" + name;
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// The library `name` from the system folder (LoadFromSystemFolder), with the functions that
// `resolve` fills in; null when any of that fails. The library is never freed.
template <typename Api, typename ResolveAll>
inline const Api* Load(const wchar_t* name, ResolveAll resolve) noexcept {
    const HMODULE module = LoadFromSystemFolder(name);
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
