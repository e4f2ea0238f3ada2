#include "Platform/Os/Authenticode.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/File/OpenFile_win.h"
#include "Platform/Os/KeyPin.h"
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

// The SHA-256 of the DER certificate's SubjectPublicKeyInfo as it stands in the certificate, in
// lowercase hex; empty when it cannot be had.
std::wstring CertificateKeyPin(const Crypt32Api& crypt, std::span<const std::uint8_t> certificate) {
    const std::span<const std::uint8_t> key = SubjectPublicKeyInfoOf(certificate);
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

std::wstring KeyPin(const Crypt32Api& crypt, PCCERT_CONTEXT certificate) {
    return CertificateKeyPin(crypt, std::span<const std::uint8_t>(certificate->pbCertEncoded,
                                                                  certificate->cbCertEncoded));
}

bool IsNameSurrogateOrFolder(const FileFacts& facts) {
    return (facts.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
           ((facts.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
            (facts.ReparseTag & kReparseTagNameSurrogate) != 0);
}

}  // namespace

FileHandle OpenProgramFileLocked(const std::wstring& path, HoldFor purpose) {
    // FILE_SHARE_READ only: nobody may write, replace, rename or delete the file while we hold
    // it, but process creation may still open it for reading and execution. DELETE access lets
    // us rename it ourselves, through this handle (PutInPlace); it is asked for only when that is
    // the purpose, since other readers must then share deletion to get in.
    // FILE_FLAG_OPEN_REPARSE_POINT: a link is opened as itself and refused below. Followed, the
    // link could be pointed at another file once the target had been verified.
    const DWORD access = GENERIC_READ | (purpose == HoldFor::Renaming ? DELETE : 0);
    FileHandle file(CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file || IsNameSurrogateOrFolder(FactsOf(file))) {
        return {};
    }
    return file;
}

bool PutInPlace(const FileHandle& file, const std::wstring& target) {
    // The rename is made through the held handle: the file that was verified is the one that
    // gets the name, and no other can slip in between.
    return RenameThrough(file, std::filesystem::path(target));
}

StartPathVerdict CheckStartPath(const FileHandle& file, const std::wstring& startPath) {
    // Attributes only and every sharing mode: this open must not collide with our own hold.
    // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, so that one is judged rather than missed.
    const FileHandle atPath(
        CreateFileW(startPath.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!atPath) {
        return StartPathVerdict::OtherFile;
    }
    return JudgeStartPath(FactsOf(file), FactsOf(atPath));
}

bool IsImageOf(HANDLE process, const FileHandle& file) {
    // The Win32 form of the path of the image's file object: where the system found the file
    // when it made the process, after the links on the way were followed.
    std::vector<wchar_t> name(32768);
    DWORD size = static_cast<DWORD>(name.size());
    if (!QueryFullProcessImageNameW(process, 0, name.data(), &size) || size == 0 ||
        size >= name.size()) {
        return false;
    }
    return CheckStartPath(file, std::wstring(name.data(), size)) == StartPathVerdict::SameFile;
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

std::wstring CertificateKeyPin(std::span<const std::uint8_t> certificate) {
    const Crypt32Api* crypt = Crypt32();
    return crypt == nullptr ? std::wstring() : CertificateKeyPin(*crypt, certificate);
}

}  // namespace kestrin
