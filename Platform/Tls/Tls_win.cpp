// Secure sessions through Schannel, the system's own TLS, by the security support interface
// (secur32, loaded from the system folder only). Like the OpenSSL version, Schannel works on
// memory buffers only and every byte goes through the wrapped Transport within the caller's
// deadlines. All data connections of a session use the control connection's credential handle
// and the same target name, which is what makes Windows resume the control connection's session.
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "Platform/Os/KeyPin.h"
#include "Platform/Os/SystemLibraries.h"
#include "Platform/Tls/Tls.h"

namespace kestrin {
namespace {

// What the network brings is read in pieces of this size; a TLS record is at most about 16 KiB.
constexpr std::size_t kNetworkChunk = 64 * 1024;
// Received bytes that do not yet make a whole record may not grow beyond this.
constexpr std::size_t kMaxIncoming = 256 * 1024;

std::wstring Hex(unsigned long value) {
    std::array<wchar_t, 16> text{};
    (void)swprintf(text.data(), text.size(), L"0x%08lX", value);
    return text.data();
}

[[noreturn]] void Fail(const wchar_t* what, SECURITY_STATUS status) {
    const auto code = static_cast<unsigned long>(status);
    throw TlsError(std::wstring(what) + L" (status " + Hex(code) + L")", TlsRefusal::None, code);
}

const Secur32Api& Sspi() {
    const Secur32Api* api = Secur32();
    if (api == nullptr) {
        throw TlsError(L"The system's TLS (secur32.dll) cannot be loaded", TlsRefusal::None);
    }
    return *api;
}

const Crypt32Api& Crypt() {
    const Crypt32Api* api = Crypt32();
    if (api == nullptr) {
        throw TlsError(L"The system's certificate functions (crypt32.dll) cannot be loaded",
                       TlsRefusal::None);
    }
    return *api;
}

std::wstring NameText(const Crypt32Api& crypt, CERT_NAME_BLOB* name) {
    constexpr DWORD kForm = CERT_X500_NAME_STR;
    const DWORD size = crypt.CertNameToStrW(X509_ASN_ENCODING, name, kForm, nullptr, 0);
    if (size <= 1) {
        return {};
    }
    std::wstring text(size, L'\0');
    (void)crypt.CertNameToStrW(X509_ASN_ENCODING, name, kForm, text.data(), size);
    text.resize(size - 1);
    return text;
}

// The pin of the certificate's key: SHA-256 of its DER SubjectPublicKeyInfo.
std::wstring KeyPinOf(const Crypt32Api& crypt, PCCERT_CONTEXT certificate) {
    const std::span<const std::uint8_t> spki =
        SubjectPublicKeyInfoOf({certificate->pbCertEncoded, certificate->cbCertEncoded});
    if (spki.empty()) {
        return {};
    }
    std::array<std::uint8_t, 32> digest{};
    DWORD digestSize = digest.size();
    if (!crypt.CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, spki.data(),
                                     static_cast<DWORD>(spki.size()), digest.data(), &digestSize) ||
        digestSize != digest.size()) {
        return {};
    }
    return LowercaseHex(digest);
}

struct CertificateFree {
    const Crypt32Api* Api;
    void operator()(PCCERT_CONTEXT certificate) const noexcept {
        Api->CertFreeCertificateContext(certificate);
    }
};
struct ChainFree {
    const Crypt32Api* Api;
    void operator()(PCCERT_CHAIN_CONTEXT chain) const noexcept {
        Api->CertFreeCertificateChain(chain);
    }
};

}  // namespace

struct TlsContext::State {
    TlsSettings Settings;
    std::wstring Target;  // the name Schannel sends and keys its session cache by
    CredHandle Credentials{};
    bool HaveCredentials = false;
    TlsPeer Control;
    TlsPeer Data;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (HaveCredentials) {
            Secur32()->FreeCredentialsHandle(&Credentials);
        }
    }

    wchar_t* TargetName() noexcept { return Target.empty() ? nullptr : Target.data(); }

    // Checks the server's certificate of `context` after the handshake, as TlsSettings says;
    // fills in `peer` and raises TlsError with the reason of a refusal.
    void CheckServer(CtxtHandle& context, TlsPeer& peer) {
        const Crypt32Api& crypt = Crypt();
        PCCERT_CONTEXT raw = nullptr;
        const SECURITY_STATUS got =
            Sspi().QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
        if (got != SEC_E_OK || raw == nullptr) {
            peer.Refusal = TlsRefusal::Other;
            Fail(L"The server sent no certificate", got);
        }
        const std::unique_ptr<const CERT_CONTEXT, CertificateFree> certificate(raw, {&crypt});
        peer.Subject = NameText(crypt, &certificate->pCertInfo->Subject);
        peer.Issuer = NameText(crypt, &certificate->pCertInfo->Issuer);
        peer.KeyPin = KeyPinOf(crypt, certificate.get());
        if (!Settings.KeyPins.empty()) {
            // A pinned key is the whole check: a server with its own certificate has no chain to
            // a trusted root, and its name is what the deployer pinned it for.
            if (!peer.KeyPin.empty() && PublisherKeyMatches(Settings.KeyPins, peer.KeyPin)) {
                peer.Trust = TlsTrust::Pin;
                return;
            }
            Refuse(peer, TlsRefusal::Pin);
        }
        CERT_CHAIN_PARA chainPara{};
        chainPara.cbSize = sizeof(chainPara);
        LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
        chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
        chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        PCCERT_CHAIN_CONTEXT rawChain = nullptr;
        if (!crypt.CertGetCertificateChain(nullptr, certificate.get(), nullptr,
                                           certificate->hCertStore, &chainPara, 0, nullptr,
                                           &rawChain) ||
            rawChain == nullptr) {
            Refuse(peer, TlsRefusal::Other);
        }
        const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree> chain(rawChain, {&crypt});
        // The chain's own trust status as well as the SSL policy's verdict: a policy may accept a
        // chain that does not reach a trusted root (Wine's does).
        const DWORD trust = chain->TrustStatus.dwErrorStatus;
        if ((trust & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
            Refuse(peer, TlsRefusal::Expired);
        }
        if ((trust & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0) {
            Refuse(peer, TlsRefusal::UntrustedRoot);
        }
        if (trust != CERT_TRUST_NO_ERROR) {
            Refuse(peer, TlsRefusal::Other);
        }
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof(ssl);
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = TargetName();
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof(policy);
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof(status);
        if (!crypt.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy,
                                                    &status)) {
            Refuse(peer, TlsRefusal::Other);
        }
        switch (static_cast<HRESULT>(status.dwError)) {
            case S_OK:
                peer.Trust = TlsTrust::Chain;
                return;
            case CERT_E_CN_NO_MATCH:
                Refuse(peer, TlsRefusal::Name);
            case CERT_E_EXPIRED:
                Refuse(peer, TlsRefusal::Expired);
            case CERT_E_UNTRUSTEDROOT:
            case CERT_E_CHAINING:
                Refuse(peer, TlsRefusal::UntrustedRoot);
            default:
                Refuse(peer, TlsRefusal::Other);
        }
    }

    [[noreturn]] static void Refuse(TlsPeer& peer, TlsRefusal refusal) {
        peer.Refusal = refusal;
        throw TlsError(TlsRefusalMessage(refusal), refusal);
    }
};

namespace {

// One secure session over a Transport.
class SchannelStream final : public Transport {
  public:
    SchannelStream(std::unique_ptr<Transport> plain, TlsContext::State& state, TlsPeer& peer)
        : plain_(std::move(plain)), state_(state), peer_(peer) {}
    ~SchannelStream() override { Close(); }
    SchannelStream(const SchannelStream&) = delete;
    SchannelStream& operator=(const SchannelStream&) = delete;

    void Handshake(Deadline deadline) {
        Negotiate(deadline);
        SecPkgContext_ConnectionInfo info{};
        if (Sspi().QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &info) ==
            SEC_E_OK) {
            if ((info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0) {
                peer_.Version = L"TLSv1.3";
            } else if ((info.dwProtocol & SP_PROT_TLS1_2_CLIENT) != 0) {
                peer_.Version = L"TLSv1.2";
            }
        }
        // The credentials allow nothing older, and this makes sure of it.
        if (peer_.Version.empty()) {
            throw TlsError(L"The server agreed on a protocol older than TLS 1.2", TlsRefusal::None);
        }
        state_.CheckServer(context_, peer_);
        const SECURITY_STATUS sizes =
            Sspi().QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
        if (sizes != SEC_E_OK) {
            Fail(L"The secure session's sizes are unknown", sizes);
        }
    }

    void SendAll(std::string_view data, Deadline deadline) override {
        CheckOpen();
        while (!data.empty()) {
            const std::size_t size = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
            record_.resize(sizes_.cbHeader + size + sizes_.cbTrailer);
            char* header = record_.data();
            std::memcpy(header + sizes_.cbHeader, data.data(), size);
            std::array<SecBuffer, 4> buffers{{
                {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, header},
                {static_cast<ULONG>(size), SECBUFFER_DATA, header + sizes_.cbHeader},
                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, header + sizes_.cbHeader + size},
                {0, SECBUFFER_EMPTY, nullptr},
            }};
            SecBufferDesc description{SECBUFFER_VERSION, 4, buffers.data()};
            const SECURITY_STATUS status = Sspi().EncryptMessage(&context_, 0, &description, 0);
            if (status != SEC_E_OK) {
                Fail(L"Cannot encrypt for the secure connection", status);
            }
            plain_->SendAll({header, static_cast<std::size_t>(buffers[0].cbBuffer) +
                                         buffers[1].cbBuffer + buffers[2].cbBuffer},
                            deadline);
            data.remove_prefix(size);
        }
    }

    std::size_t Receive(char* buffer, std::size_t size, Deadline deadline) override {
        CheckOpen();
        for (;;) {
            if (readyBegin_ < ready_.size()) {
                const std::size_t count = std::min(size, ready_.size() - readyBegin_);
                std::memcpy(buffer, ready_.data() + readyBegin_, count);
                readyBegin_ += count;
                if (readyBegin_ == ready_.size()) {
                    ready_.clear();
                    readyBegin_ = 0;
                }
                return count;
            }
            if (ended_) {
                return 0;
            }
            if (DecryptAvailable(deadline)) {
                continue;
            }
            if (!Fill(deadline)) {
                // Cut off without the authenticated close: EndConfirmed stays false.
                ended_ = true;
                return 0;
            }
        }
    }

    [[nodiscard]] bool EndConfirmed() const noexcept override { return endConfirmed_; }

    void Close() noexcept override {
        if (plain_ == nullptr) {
            return;
        }
        if (haveContext_) {
            if (established_ && !ended_) {
                SendCloseNotify();
            }
            Secur32()->DeleteSecurityContext(&context_);
            haveContext_ = false;
        }
        plain_->Close();
        plain_.reset();
    }

    [[nodiscard]] std::wstring Describe() const override { return DescribeTls(peer_); }

  private:
    static constexpr ULONG kRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                      ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                                      ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                      ISC_REQ_MANUAL_CRED_VALIDATION;

    void CheckOpen() const {
        if (plain_ == nullptr || !established_) {
            throw TlsError(L"The secure connection is closed", TlsRefusal::None);
        }
    }

    // Runs InitializeSecurityContext until the handshake (or a post-handshake message that
    // DecryptMessage handed back) is done, sending its tokens and feeding it what arrives.
    void Negotiate(Deadline deadline) {
        const Secur32Api& sspi = Sspi();
        for (;;) {
            const bool first = !haveContext_;
            std::array<SecBuffer, 2> input{{
                {static_cast<ULONG>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
                {0, SECBUFFER_EMPTY, nullptr},
            }};
            SecBufferDesc inputDescription{SECBUFFER_VERSION, 2, input.data()};
            SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outputDescription{SECBUFFER_VERSION, 1, &output};
            ULONG attributes = 0;
            const SECURITY_STATUS status = sspi.InitializeSecurityContextW(
                &state_.Credentials, first ? nullptr : &context_, state_.TargetName(), kRequest, 0,
                0, first ? nullptr : &inputDescription, 0, first ? &context_ : nullptr,
                &outputDescription, &attributes, nullptr);
            if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) {
                haveContext_ = true;
            }
            if (output.pvBuffer != nullptr) {
                const std::string token(static_cast<const char*>(output.pvBuffer), output.cbBuffer);
                sspi.FreeContextBuffer(output.pvBuffer);
                if (!token.empty() && status != SEC_E_INCOMPLETE_MESSAGE) {
                    plain_->SendAll(token, deadline);
                }
            }
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                RequireMore(deadline);
                continue;
            }
            if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
                Fail(L"The secure handshake failed", status);
            }
            KeepExtra(input[1]);
            if (status == SEC_E_OK) {
                established_ = true;
                return;
            }
            if (incoming_.empty()) {
                RequireMore(deadline);
            }
        }
    }

    // Decrypts every whole record that has arrived into `ready_`; true when that changed
    // anything (data, the end, a post-handshake message handled).
    bool DecryptAvailable(Deadline deadline) {
        bool changed = false;
        while (!incoming_.empty() && !ended_) {
            std::array<SecBuffer, 4> buffers{{
                {static_cast<ULONG>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
            }};
            SecBufferDesc description{SECBUFFER_VERSION, 4, buffers.data()};
            const SECURITY_STATUS status =
                Sspi().DecryptMessage(&context_, &description, 0, nullptr);
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                return changed;
            }
            if (status == SEC_I_CONTEXT_EXPIRED) {
                // The server's authenticated close.
                ended_ = true;
                endConfirmed_ = true;
                incoming_.clear();
                return true;
            }
            if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
                Fail(L"The secure connection failed", status);
            }
            const SecBuffer* extra = nullptr;
            std::size_t plainBytes = 0;
            for (const SecBuffer& buffer : buffers) {
                if (buffer.BufferType == SECBUFFER_DATA && buffer.pvBuffer != nullptr) {
                    const auto* text = static_cast<const char*>(buffer.pvBuffer);
                    ready_.insert(ready_.end(), text, text + buffer.cbBuffer);
                    plainBytes += buffer.cbBuffer;
                } else if (buffer.BufferType == SECBUFFER_EXTRA) {
                    extra = &buffer;
                }
            }
            KeepExtra(extra != nullptr ? *extra : SecBuffer{0, SECBUFFER_EMPTY, nullptr});
            changed = true;
            if (status == SEC_E_OK && plainBytes == 0) {
                // Wine reports the server's authenticated close as an empty record rather than
                // SEC_I_CONTEXT_EXPIRED. A server that waits for our close in turn (vsftpd) would
                // otherwise hold the transfer until its time-out.
                ended_ = true;
                endConfirmed_ = true;
                incoming_.clear();
                return true;
            }
            if (status == SEC_I_RENEGOTIATE) {
                // A message of the protocol itself after the handshake (TLS 1.3 session tickets,
                // key updates): Schannel wants it through the handshake call.
                established_ = false;
                Negotiate(deadline);
            }
        }
        return changed;
    }

    // Keeps the unused end of `incoming_` that `extra` names, or nothing.
    void KeepExtra(const SecBuffer& extra) {
        if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 &&
            extra.cbBuffer <= incoming_.size()) {
            std::memmove(incoming_.data(), incoming_.data() + incoming_.size() - extra.cbBuffer,
                         extra.cbBuffer);
            incoming_.resize(extra.cbBuffer);
        } else {
            incoming_.clear();
        }
    }

    void RequireMore(Deadline deadline) {
        if (!Fill(deadline)) {
            throw TlsError(L"The server closed the connection during the secure handshake",
                           TlsRefusal::None);
        }
    }

    // Appends what the network brings to `incoming_`; false at the end of the stream.
    bool Fill(Deadline deadline) {
        if (incoming_.size() >= kMaxIncoming) {
            throw TlsError(L"The server sent an overlong secure record", TlsRefusal::None);
        }
        const std::size_t old = incoming_.size();
        incoming_.resize(old + kNetworkChunk);
        std::size_t got = 0;
        try {
            got = plain_->Receive(incoming_.data() + old, kNetworkChunk, deadline);
        } catch (...) {
            incoming_.resize(old);
            throw;
        }
        incoming_.resize(old + got);
        return got > 0;
    }

    // Our own authenticated close, sent if the socket takes it at once; never waited for.
    void SendCloseNotify() noexcept {
        const Secur32Api* sspi = Secur32();
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer control{sizeof(type), SECBUFFER_TOKEN, &type};
        SecBufferDesc controlDescription{SECBUFFER_VERSION, 1, &control};
        if (sspi->ApplyControlToken(&context_, &controlDescription) != SEC_E_OK) {
            return;
        }
        SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outputDescription{SECBUFFER_VERSION, 1, &output};
        ULONG attributes = 0;
        const SECURITY_STATUS status = sspi->InitializeSecurityContextW(
            &state_.Credentials, &context_, state_.TargetName(), kRequest, 0, 0, nullptr, 0,
            nullptr, &outputDescription, &attributes, nullptr);
        if (output.pvBuffer != nullptr) {
            if (status == SEC_E_OK || status == SEC_I_CONTEXT_EXPIRED) {
                try {
                    plain_->SendAll({static_cast<const char*>(output.pvBuffer), output.cbBuffer},
                                    SteadyClock::now());
                } catch (...) {
                    // The close is a courtesy; the connection goes in any case.
                }
            }
            sspi->FreeContextBuffer(output.pvBuffer);
        }
    }

    std::unique_ptr<Transport> plain_;
    TlsContext::State& state_;
    TlsPeer& peer_;
    CtxtHandle context_{};
    bool haveContext_ = false;
    bool established_ = false;
    SecPkgContext_StreamSizes sizes_{};
    std::vector<char> incoming_;  // received, not yet decrypted
    std::vector<char> ready_;     // decrypted, not yet handed out: [readyBegin_, end)
    std::size_t readyBegin_ = 0;
    std::vector<char> record_;
    bool ended_ = false;
    bool endConfirmed_ = false;
};

}  // namespace

TlsContext::TlsContext(TlsSettings settings) : state_(std::make_unique<State>()) {
    CheckTlsSettings(settings);
    state_->Settings = std::move(settings);
    state_->Target = state_->Settings.ServerName;
    const Secur32Api& sspi = Sspi();
    (void)Crypt();
    // TLS 1.2 at least, whatever newer the system offers; the certificate is checked by
    // CheckServer, which knows the pins, rather than by Schannel on its own.
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols =
        SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS credentials{};
    credentials.dwVersion = SCH_CREDENTIALS_VERSION;
    credentials.dwFlags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    credentials.cTlsParameters = 1;
    credentials.pTlsParameters = &parameters;
    SECURITY_STATUS status = sspi.AcquireCredentialsHandleW(
        nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &credentials,
        nullptr, nullptr, &state_->Credentials, nullptr);
    if (status != SEC_E_OK) {
        // Systems that predate SCH_CREDENTIALS know only the older form, with TLS 1.2 alone.
        SCHANNEL_CRED older{};
        older.dwVersion = SCHANNEL_CRED_VERSION;
        older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        older.dwFlags = credentials.dwFlags;
        status = sspi.AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr,
                                                nullptr, &state_->Credentials, nullptr);
    }
    if (status != SEC_E_OK) {
        Fail(L"Cannot set up TLS", status);
    }
    state_->HaveCredentials = true;
}

TlsContext::~TlsContext() = default;

std::unique_ptr<Transport> TlsContext::Secure(std::unique_ptr<Transport> plain, Deadline deadline,
                                              TlsLink link) {
    TlsPeer& peer = link == TlsLink::Control ? state_->Control : state_->Data;
    peer = TlsPeer{};
    auto stream = std::make_unique<SchannelStream>(std::move(plain), *state_, peer);
    stream->Handshake(deadline);
    return stream;
}

const TlsPeer& TlsContext::ControlPeer() const noexcept {
    return state_->Control;
}

}  // namespace kestrin
