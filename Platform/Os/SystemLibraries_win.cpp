#include "Platform/Os/SystemLibraries.h"

#include "Platform/Os/LoadSystemLibrary_win.h"

namespace kestrin {

using system_library::Load;
using system_library::Resolve;
using system_library::SetDefaultDllDirectoriesFunction;
using system_library::SetDefaultDllDirectoriesOfSystem;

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
