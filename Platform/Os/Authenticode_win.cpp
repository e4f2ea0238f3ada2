#include "Platform/Os/Authenticode.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <vector>

namespace kestrin {

namespace {

// Ends a verification that left its state open, on every path.
class TrustState {
  public:
    explicit TrustState(WINTRUST_DATA& data) : data_(data) {}
    TrustState(const TrustState&) = delete;
    TrustState& operator=(const TrustState&) = delete;
    ~TrustState() {
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        (void)WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
    }

  private:
    WINTRUST_DATA& data_;
};

std::optional<std::wstring> SimpleDisplayName(PCCERT_CONTEXT certificate) {
    const DWORD size =
        CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (size <= 1) {
        return std::nullopt;
    }
    std::vector<wchar_t> name(size);
    const DWORD written = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                                             name.data(), size);
    if (written <= 1) {
        return std::nullopt;
    }
    return std::wstring(name.data(), written - 1);
}

}  // namespace

void FileHandleTraits::Close(Handle handle) noexcept {
    CloseHandle(handle);
}

FileHandle OpenProgramFileLocked(const std::wstring& path) {
    // FILE_SHARE_READ only: nobody may write, replace, rename or delete the file while we hold
    // it, but process creation may still open it for reading and execution.
    return FileHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::optional<std::wstring> VerifiedSigner(void* file, const std::wstring& path) {
    WINTRUST_FILE_INFO fileInfo{};
    fileInfo.cbStruct = sizeof(fileInfo);
    fileInfo.pcwszFilePath = path.c_str();
    // The check reads through our handle, so it sees exactly the file that we keep locked.
    fileInfo.hFile = file;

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
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    const TrustState state(data);
    if (status != ERROR_SUCCESS) {
        return std::nullopt;
    }
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
    if (provider == nullptr) {
        return std::nullopt;
    }
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer == nullptr || signer->csCertChain == 0 || signer->pasCertChain == nullptr ||
        signer->pasCertChain[0].pCert == nullptr) {
        return std::nullopt;
    }
    return SimpleDisplayName(signer->pasCertChain[0].pCert);
}

bool IsSignedBy(void* file, const std::wstring& path, const std::wstring& publisher) {
    if (publisher.empty()) {
        return false;
    }
    const std::optional<std::wstring> signer = VerifiedSigner(file, path);
    return signer.has_value() && *signer == publisher;
}

}  // namespace kestrin
