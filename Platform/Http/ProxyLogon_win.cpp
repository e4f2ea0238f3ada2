#include <array>

#include "Platform/Http/Base64.h"
#include "Platform/Http/ProxyTunnel.h"
#include "Platform/Os/SystemLibraries.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

// The user's own logon through the security support provider: Negotiate (Kerberos where the
// proxy has a service name, else NTLM inside it) or NTLM alone, with the credentials of the
// logged-on user (no name or password given), for the service "HTTP/<proxy host>".
class SspiLogon final : public ProxyAuthenticator {
  public:
    SspiLogon(const Secur32Api& sspi, const std::string& proxyHost)
        : sspi_(sspi), target_(L"HTTP/" + Utf8ToWide(proxyHost)) {}

    ~SspiLogon() override { Reset(); }
    SspiLogon(const SspiLogon&) = delete;
    SspiLogon& operator=(const SspiLogon&) = delete;

    [[nodiscard]] std::vector<std::string> Schemes() const override {
        return {"Negotiate", "NTLM"};
    }

    [[nodiscard]] std::optional<std::string> Respond(std::string_view scheme,
                                                     std::string_view challenge) override {
        if (challenge.empty()) {
            Reset();
            const std::wstring package = Utf8ToWide(std::string(scheme));
            TimeStamp expiry{};
            if (sspi_.AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(package.c_str()),
                                                SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                                nullptr, &credential_, &expiry) != SEC_E_OK) {
                return std::nullopt;
            }
            haveCredential_ = true;
        } else if (!haveContext_) {
            return std::nullopt;
        }
        std::optional<std::string> input;
        if (!challenge.empty() && !(input = Base64Decode(challenge))) {
            return std::nullopt;
        }
        SecBuffer inBuffer{input ? static_cast<ULONG>(input->size()) : 0, SECBUFFER_TOKEN,
                           input ? input->data() : nullptr};
        SecBufferDesc inDescription{SECBUFFER_VERSION, 1, &inBuffer};
        SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDescription{SECBUFFER_VERSION, 1, &outBuffer};
        ULONG attributes = 0;
        TimeStamp expiry{};
        const SECURITY_STATUS status = sspi_.InitializeSecurityContextW(
            &credential_, haveContext_ ? &context_ : nullptr, target_.data(),
            ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONNECTION, 0, SECURITY_NATIVE_DREP,
            input ? &inDescription : nullptr, 0, &context_, &outDescription, &attributes, &expiry);
        haveContext_ = haveContext_ || status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
        std::optional<std::string> token;
        if ((status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) && outBuffer.cbBuffer > 0) {
            token = Base64Encode(
                std::string_view(static_cast<const char*>(outBuffer.pvBuffer), outBuffer.cbBuffer));
        }
        if (outBuffer.pvBuffer != nullptr) {
            (void)sspi_.FreeContextBuffer(outBuffer.pvBuffer);
        }
        return token;
    }

  private:
    void Reset() noexcept {
        if (haveContext_) {
            (void)sspi_.DeleteSecurityContext(&context_);
            haveContext_ = false;
        }
        if (haveCredential_) {
            (void)sspi_.FreeCredentialsHandle(&credential_);
            haveCredential_ = false;
        }
    }

    const Secur32Api& sspi_;
    std::wstring target_;
    CredHandle credential_{};
    CtxtHandle context_{};
    bool haveCredential_ = false;
    bool haveContext_ = false;
};

}  // namespace

std::unique_ptr<ProxyAuthenticator> LogonAuthenticator(const std::string& proxyHost) {
    const Secur32Api* sspi = Secur32();
    if (sspi == nullptr) {
        return nullptr;
    }
    return std::make_unique<SspiLogon>(*sspi, proxyHost);
}

}  // namespace kestrin
