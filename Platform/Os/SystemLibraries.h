#pragma once

// The system libraries that the program needs but that are not KnownDLLs (wininet, wintrust,
// crypt32, secur32). Windows looks for a library that a program imports in the program's own folder
// first, and for one loaded by name also in the current directory: a library of the same name
// planted there would run inside the program. So these are never imported; they are loaded here,
// once, from the system folder only, and used through typed function pointers. Windows only.
#include <windows.h>
#include <wincrypt.h>
#include <wininet.h>
#include <wintrust.h>
// The security support interface with Schannel's newer credential form (SCH_CREDENTIALS), which
// MinGW declares only with SCHANNEL_USE_BLACKLISTS and the UNICODE_STRING of <subauth.h>.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <security.h>
#include <schannel.h>

namespace kestrin {

struct WinInetApi {
    decltype(&::InternetGetConnectedState) InternetGetConnectedState = nullptr;
};

struct WinTrustApi {
    decltype(&::WinVerifyTrust) WinVerifyTrust = nullptr;
    decltype(&::WTHelperProvDataFromStateData) WTHelperProvDataFromStateData = nullptr;
    decltype(&::WTHelperGetProvSignerFromChain) WTHelperGetProvSignerFromChain = nullptr;
};

struct Crypt32Api {
    decltype(&::CertGetNameStringW) CertGetNameStringW = nullptr;
    decltype(&::CryptHashCertificate2) CryptHashCertificate2 = nullptr;
    decltype(&::CertGetCertificateChain) CertGetCertificateChain = nullptr;
    decltype(&::CertVerifyCertificateChainPolicy) CertVerifyCertificateChainPolicy = nullptr;
    decltype(&::CertFreeCertificateChain) CertFreeCertificateChain = nullptr;
    decltype(&::CertFreeCertificateContext) CertFreeCertificateContext = nullptr;
    decltype(&::CertNameToStrW) CertNameToStrW = nullptr;
};

// Schannel, through the security support interface.
struct Secur32Api {
    decltype(&::AcquireCredentialsHandleW) AcquireCredentialsHandleW = nullptr;
    decltype(&::FreeCredentialsHandle) FreeCredentialsHandle = nullptr;
    decltype(&::InitializeSecurityContextW) InitializeSecurityContextW = nullptr;
    decltype(&::DeleteSecurityContext) DeleteSecurityContext = nullptr;
    decltype(&::FreeContextBuffer) FreeContextBuffer = nullptr;
    decltype(&::QueryContextAttributesW) QueryContextAttributesW = nullptr;
    decltype(&::EncryptMessage) EncryptMessage = nullptr;
    decltype(&::DecryptMessage) DecryptMessage = nullptr;
    decltype(&::ApplyControlToken) ApplyControlToken = nullptr;
};

// Narrows the search for every library loaded by name from now on to the system folder, before
// anything can load one: SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), looked up at
// run time, since Windows 7 without its 2011 loader update (KB2533623) has none and would not
// start a program that imports it. Without it the current directory leaves the search
// (SetDllDirectoryW(L"")) and the libraries below are loaded by their full path in the system
// folder. Called first by each program's entry point.
void LimitLibrarySearchToSystemFolder() noexcept;

// Each library is loaded from the system folder at the first call and kept for the life of the
// process. The result is null when the library or any of its functions cannot be had; the caller
// then fails its step as if the call itself had failed. Thread-safe.
[[nodiscard]] const WinInetApi* WinInet() noexcept;
[[nodiscard]] const WinTrustApi* WinTrust() noexcept;
[[nodiscard]] const Crypt32Api* Crypt32() noexcept;
[[nodiscard]] const Secur32Api* Secur32() noexcept;

}  // namespace kestrin
