#include "Platform/Os/Authenticode.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdint>
#include <vector>

#include "Platform/Os/SystemLibraries.h"

namespace kestrin {

namespace {

// Ends a verification that left its state open, on every path.
class TrustState {
  public:
    TrustState(const WinTrustApi& trust, WINTRUST_DATA& data) : trust_(trust), data_(data) {}
    TrustState(const TrustState&) = delete;
    TrustState& operator=(const TrustState&) = delete;
    ~TrustState() {
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        (void)trust_.WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
    }

  private:
    const WinTrustApi& trust_;
    WINTRUST_DATA& data_;
};

std::wstring SimpleDisplayName(const Crypt32Api& crypt, PCCERT_CONTEXT certificate) {
    const DWORD size = crypt.CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                                nullptr, nullptr, 0);
    if (size <= 1) {
        return {};
    }
    std::vector<wchar_t> name(size);
    const DWORD written = crypt.CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                                   nullptr, name.data(), size);
    if (written <= 1 || written > size) {
        return {};
    }
    return std::wstring(name.data(), written - 1);
}

// The SHA-256 of the certificate's SubjectPublicKeyInfo as it stands in the certificate, in
// lowercase hex; empty when it cannot be had.
std::wstring KeyPin(const Crypt32Api& crypt, PCCERT_CONTEXT certificate) {
    const std::span<const std::uint8_t> key = SubjectPublicKeyInfoOf(
        std::span<const std::uint8_t>(certificate->pbCertEncoded, certificate->cbCertEncoded));
    if (key.empty()) {
        return {};
    }
    std::uint8_t digest[32];
    DWORD digestSize = sizeof(digest);
    if (!crypt.CryptHashCertificate2(L"SHA256", 0, nullptr, key.data(),
                                     static_cast<DWORD>(key.size()), digest, &digestSize) ||
        digestSize != sizeof(digest)) {
        return {};
    }
    return LowercaseHex(digest);
}

// The final path of `path` without its "\\?\" or "\\?\UNC\" prefix: "C:\folder\file" or
// "\\server\share\folder\file".
std::wstring WithoutLongPathPrefix(std::wstring path) {
    constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
    constexpr std::wstring_view kLong = L"\\\\?\\";
    if (path.starts_with(kUnc)) {
        return L"\\\\" + path.substr(kUnc.size());
    }
    if (path.starts_with(kLong)) {
        return path.substr(kLong.size());
    }
    return path;
}

// `path` made absolute, with 8.3 names expanded and without a "\\?\" prefix, as the final path
// of a handle reads; as far as the system can tell.
std::wstring Normalised(const std::wstring& path) {
    std::wstring full = path;
    const DWORD fullSize = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (fullSize > 0) {
        std::vector<wchar_t> buffer(fullSize);
        const DWORD n = GetFullPathNameW(path.c_str(), fullSize, buffer.data(), nullptr);
        if (n > 0 && n < fullSize) {
            full.assign(buffer.data(), n);
        }
    }
    const DWORD longSize = GetLongPathNameW(full.c_str(), nullptr, 0);
    if (longSize > 0) {
        std::vector<wchar_t> buffer(longSize);
        const DWORD n = GetLongPathNameW(full.c_str(), buffer.data(), longSize);
        if (n > 0 && n < longSize) {
            full.assign(buffer.data(), n);
        }
    }
    return WithoutLongPathPrefix(full);
}

// The path by which the system knows the open file, links resolved; empty when it cannot tell.
std::wstring FinalPath(HANDLE file) {
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    const DWORD size = GetFinalPathNameByHandleW(file, nullptr, 0, flags);
    if (size == 0) {
        return {};
    }
    std::vector<wchar_t> buffer(size);
    const DWORD n = GetFinalPathNameByHandleW(file, buffer.data(), size, flags);
    if (n == 0 || n >= size) {
        return {};
    }
    return WithoutLongPathPrefix(std::wstring(buffer.data(), n));
}

bool SamePathNoCase(const std::wstring& a, const std::wstring& b) {
    return !a.empty() && CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

FileHandle OpenProgramFileLocked(const std::wstring& path) {
    // FILE_SHARE_READ only: nobody may write, replace, rename or delete the file while we hold
    // it, but process creation may still open it for reading and execution.
    // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself and refused below. Followed, the
    // link could be pointed at another file once the target had been verified, and the process
    // started by the path would not be the file that we hold.
    FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        return {};
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.Get(), &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return {};
    }
    // A link in a folder of the path (or one the system does not mark as a reparse point) shows
    // in the final path of the handle: it then names another file than `path`.
    if (!SamePathNoCase(FinalPath(file.Get()), Normalised(path))) {
        return {};
    }
    return file;
}

SignatureInfo InspectSignature(const FileHandle& file, const std::wstring& path) {
    SignatureInfo info;
    const WinTrustApi* trust = WinTrust();
    if (trust == nullptr) {
        info.Status = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        return info;
    }
    if (!file) {
        info.Status = HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
        return info;
    }

    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = path.c_str();
    // The check reads through our handle, so it sees exactly the file that we keep locked.
    fileInfo.hFile = file.Get();

    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    // No revocation look-up on the network: the updater must not hang on, or leak requests to,
    // certificate servers; a revoked publisher is the signing authority's concern.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &fileInfo;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    info.Status = trust->WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    const TrustState state(*trust, data);
    info.Valid = info.Status == ERROR_SUCCESS;

    const Crypt32Api* crypt = Crypt32();
    CRYPT_PROVIDER_DATA* provider = trust->WTHelperProvDataFromStateData(data.hWVTStateData);
    if (crypt == nullptr || provider == nullptr) {
        return info;
    }
    CRYPT_PROVIDER_SGNR* signer = trust->WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr ||
        signer->pasCertChain[0].pCert == nullptr) {
        return info;
    }
    info.SignerName = SimpleDisplayName(*crypt, signer->pasCertChain[0].pCert);
    info.SignerKeyPin = KeyPin(*crypt, signer->pasCertChain[0].pCert);
    return info;
}

bool IsSignedBy(const FileHandle& file, const std::wstring& path, const std::wstring& publisher,
                const std::wstring& publisherKey) {
    if (publisher.empty()) {
        return false;
    }
    const SignatureInfo info = InspectSignature(file, path);
    return info.Valid && info.SignerName == publisher &&
           PublisherKeyMatches(publisherKey, info.SignerKeyPin);
}

}  // namespace kestrin
