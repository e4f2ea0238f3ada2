#include "Platform/Os/SystemLibraries.h"

#include <string>

namespace kestrin {

namespace {

// Looks up `name` in `module` into `function`; false when it is missing.
template <typename Function>
bool Resolve(HMODULE module, const char* name, Function& function) noexcept {
    const FARPROC address = GetProcAddress(module, name);
    // A function pointer travels through void(*)(), the one cast between function pointer types
    // that the compiler accepts without a warning.
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
    return address != nullptr;
}

using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);

// The system's SetDefaultDllDirectories; null where the loader predates the search flags.
SetDefaultDllDirectoriesFunction SetDefaultDllDirectoriesOfSystem() noexcept {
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
HMODULE LoadFromSystemFolder(const wchar_t* name) noexcept {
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
const Api* Load(const wchar_t* name, ResolveAll resolve) noexcept {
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

}  // namespace

void LimitLibrarySearchToSystemFolder() noexcept {
    if (const SetDefaultDllDirectoriesFunction limit = SetDefaultDllDirectoriesOfSystem()) {
        (void)limit(LOAD_LIBRARY_SEARCH_SYSTEM32);
        return;
    }
    (void)SetDllDirectoryW(L"");
}

const WinInetApi* WinInet() noexcept {
    static const WinInetApi* const api =
        Load<WinInetApi>(L"wininet.dll", [](HMODULE module, WinInetApi& a) {
            return Resolve(module, "InternetGetConnectedState", a.InternetGetConnectedState);
        });
    return api;
}

const WinTrustApi* WinTrust() noexcept {
    static const WinTrustApi* const api = Load<WinTrustApi>(L"wintrust.dll", [](HMODULE module,
                                                                                WinTrustApi& a) {
        return Resolve(module, "WinVerifyTrust", a.WinVerifyTrust) &&
               Resolve(module, "WTHelperProvDataFromStateData", a.WTHelperProvDataFromStateData) &&
               Resolve(module, "WTHelperGetProvSignerFromChain", a.WTHelperGetProvSignerFromChain);
    });
    return api;
}

const Crypt32Api* Crypt32() noexcept {
    static const Crypt32Api* const api =
        Load<Crypt32Api>(L"crypt32.dll", [](HMODULE module, Crypt32Api& a) {
            return Resolve(module, "CertGetNameStringW", a.CertGetNameStringW) &&
                   Resolve(module, "CryptHashCertificate2", a.CryptHashCertificate2) &&
                   Resolve(module, "CertGetCertificateChain", a.CertGetCertificateChain) &&
                   Resolve(module, "CertVerifyCertificateChainPolicy",
                           a.CertVerifyCertificateChainPolicy) &&
                   Resolve(module, "CertFreeCertificateChain", a.CertFreeCertificateChain) &&
                   Resolve(module, "CertFreeCertificateContext", a.CertFreeCertificateContext) &&
                   Resolve(module, "CertNameToStrW", a.CertNameToStrW);
        });
    return api;
}

const Secur32Api* Secur32() noexcept {
    static const Secur32Api* const api =
        Load<Secur32Api>(L"secur32.dll", [](HMODULE module, Secur32Api& a) {
            return Resolve(module, "AcquireCredentialsHandleW", a.AcquireCredentialsHandleW) &&
                   Resolve(module, "FreeCredentialsHandle", a.FreeCredentialsHandle) &&
                   Resolve(module, "InitializeSecurityContextW", a.InitializeSecurityContextW) &&
                   Resolve(module, "DeleteSecurityContext", a.DeleteSecurityContext) &&
                   Resolve(module, "FreeContextBuffer", a.FreeContextBuffer) &&
                   Resolve(module, "QueryContextAttributesW", a.QueryContextAttributesW) &&
                   Resolve(module, "EncryptMessage", a.EncryptMessage) &&
                   Resolve(module, "DecryptMessage", a.DecryptMessage) &&
                   Resolve(module, "ApplyControlToken", a.ApplyControlToken);
        });
    return api;
}

}  // namespace kestrin
