// Secure sessions through Schannel, the system's own TLS, by the security support interface
// (secur32, loaded from the system folder only). Like the OpenSSL version, Schannel works on
// memory buffers only and every byte goes through the wrapped Transport within the caller's
// deadlines. All data connections of a session use the control connection's credential handle
// and the same target name, which is what makes Windows resume the control connection's session.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "Platform/Os/KeyPin.h"
#include "Platform/Os/SystemLibraries.h"
#include "Platform/Tls/Tls.h"
#include "Platform/Tls/TlsJudge.h"
#include "Platform/UniqueHandle.h"

namespace kestrin {
namespace {

// What the network brings is read in pieces of this size; a TLS record is at most about 16 KiB.
// Under Wine each receive is a round trip to the Wine server: with 256 KiB rather than 64 KiB, a
// download of 512 MiB over HTTPS on loopback took 0.85 s rather than 1.5 s (CPU time 0.62 s
// rather than 0.89 s); 1 MiB saved another 0.15 s for 2 MiB more memory.
constexpr std::size_t kNetworkChunk = 256 * 1024;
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

// Traits of an SSPI handle, a pair of words that SecInvalidateHandle sets to all ones (see
// UniqueHandle). `Free` releases a valid one through secur32, which was loaded to make it.
template <typename SspiHandle, auto Free>
struct SspiHandleTraits {
    using Handle = SspiHandle;
    static Handle Invalid() noexcept { return {~ULONG_PTR{0}, ~ULONG_PTR{0}}; }
    static bool IsValid(Handle handle) noexcept {
        return handle.dwLower != ~ULONG_PTR{0} || handle.dwUpper != ~ULONG_PTR{0};
    }
    static void Close(Handle handle) noexcept { (void)(Secur32()->*Free)(&handle); }
};

// The credential handle of a session's connections.
using TlsCredential =
    UniqueHandle<SspiHandleTraits<CredHandle, &Secur32Api::FreeCredentialsHandle>>;
// The security context of one secure connection.
using TlsContextHandle =
    UniqueHandle<SspiHandleTraits<CtxtHandle, &Secur32Api::DeleteSecurityContext>>;

// Traits of a crypt32 object that `Free` releases (see UniqueHandle).
template <typename Object, auto Free>
struct Crypt32Traits {
    using Handle = const Object*;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle handle) noexcept { (void)(Crypt32()->*Free)(handle); }
};

using CertificateContext =
    UniqueHandle<Crypt32Traits<CERT_CONTEXT, &Crypt32Api::CertFreeCertificateContext>>;
using CertificateChain =
    UniqueHandle<Crypt32Traits<CERT_CHAIN_CONTEXT, &Crypt32Api::CertFreeCertificateChain>>;

// The DNS names the certificate is for: all of its subject alternative names where the system
// lists them all, else its first DNS name or its subject's common name.
std::vector<std::wstring> CertificateNamesOf(const Crypt32Api& crypt, PCCERT_CONTEXT certificate) {
    for (const DWORD flags : {DWORD{CERT_NAME_SEARCH_ALL_NAMES_FLAG}, DWORD{0}}) {
        const DWORD size =
            crypt.CertGetNameStringW(certificate, CERT_NAME_DNS_TYPE, flags, nullptr, nullptr, 0);
        if (size <= 1) {
            continue;
        }
        std::wstring list(size, L'\0');
        (void)crypt.CertGetNameStringW(certificate, CERT_NAME_DNS_TYPE, flags, nullptr, list.data(),
                                       size);
        std::vector<std::wstring> names;
        for (std::size_t at = 0; at < list.size() && list[at] != L'\0';) {
            const std::size_t end = std::min(list.find(L'\0', at), list.size());
            names.emplace_back(list, at, end - at);
            at = end + 1;
        }
        if (!names.empty()) {
            return names;
        }
    }
    return {};
}

// The SSL policy's verdict on `chain` for a server, and for `serverName` when one is given.
HRESULT SslPolicyStatus(const Crypt32Api& crypt, PCCERT_CHAIN_CONTEXT chain,
                        const wchar_t* serverName, DWORD ignore) {
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof(ssl);
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(serverName);
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof(policy);
    policy.dwFlags = ignore;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    if (!crypt.CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
        return E_FAIL;
    }
    return static_cast<HRESULT>(status.dwError);
}

TlsChainStatus ChainStatusOf(const Crypt32Api& crypt, PCCERT_CHAIN_CONTEXT chain) {
    // The chain's own trust status as well as the SSL policy's verdict: a policy may accept a
    // chain that does not reach a trusted root (Wine's does).
    const DWORD trust = chain->TrustStatus.dwErrorStatus;
    if ((trust & CERT_TRUST_IS_NOT_TIME_VALID) != 0) {
        return TlsChainStatus::Expired;
    }
    if ((trust & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0) {
        return TlsChainStatus::UntrustedRoot;
    }
    if (trust != CERT_TRUST_NO_ERROR) {
        return TlsChainStatus::Other;
    }
    switch (SslPolicyStatus(crypt, chain, nullptr, 0)) {
        case S_OK:
            return TlsChainStatus::Trusted;
        case CERT_E_EXPIRED:
            return TlsChainStatus::Expired;
        case CERT_E_UNTRUSTEDROOT:
        case CERT_E_CHAINING:
            return TlsChainStatus::UntrustedRoot;
        default:
            return TlsChainStatus::Other;
    }
}

// What the system says of the server's certificate of `context`, checked against the machine's
// roots and `serverName`; the certificate's names go to `peer`.
TlsServerFacts ServerFactsOf(CtxtHandle context, const std::wstring& serverName, TlsPeer& peer) {
    const Crypt32Api& crypt = Crypt();
    TlsServerFacts facts;
    PCCERT_CONTEXT raw = nullptr;
    if (Sspi().QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw) !=
            SEC_E_OK ||
        raw == nullptr) {
        return facts;
    }
    const CertificateContext certificate(raw);
    facts.HasCertificate = true;
    peer.Subject = NameText(crypt, &raw->pCertInfo->Subject);
    peer.Issuer = NameText(crypt, &raw->pCertInfo->Issuer);
    peer.KeyPin = KeyPinOf(crypt, raw);
    peer.CertificateNames = CertificateNamesOf(crypt, raw);
    facts.KeyPin = peer.KeyPin;
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof(chainPara);
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // Built from what the server sent and the machine's stores only: the addresses a
    // certificate names for its issuer or its revocation are the server's to choose (a man in
    // the middle's too), and fetching them would be a wait on the network without a deadline.
    // Revocation is not checked (docs/DEPLOYING.md says what to do instead).
    PCCERT_CHAIN_CONTEXT rawChain = nullptr;
    if (!crypt.CertGetCertificateChain(nullptr, raw, nullptr, raw->hCertStore, &chainPara,
                                       CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &rawChain) ||
        rawChain == nullptr) {
        return facts;
    }
    const CertificateChain chain(rawChain);
    facts.Chain = ChainStatusOf(crypt, rawChain);
    // The name alone: the chain's faults, judged above, are set aside here.
    constexpr DWORD kNameOnly = CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS |
                                CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG |
                                CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG;
    facts.NameMatches = !serverName.empty() &&
                        SslPolicyStatus(crypt, rawChain, serverName.c_str(), kNameOnly) == S_OK;
    return facts;
}

}  // namespace

struct TlsContext::State {
    TlsSettings Settings;
    std::wstring Target;  // the name Schannel sends and keys its session cache by
    TlsCredential Credential;
    TlsPeer First;
    TlsPeer Resumed;

    wchar_t* TargetName() noexcept { return Target.empty() ? nullptr : Target.data(); }
};

namespace {

// One secure session over a Transport.
class SchannelStream final : public Transport {
  public:
    SchannelStream(std::unique_ptr<Transport> plain, TlsContext::State& state, TlsPeer& peer,
                   TlsLink link)
        : plain_(std::move(plain)), state_(state), peer_(peer), link_(link) {}
    ~SchannelStream() override { Close(); }
    SchannelStream(const SchannelStream&) = delete;
    SchannelStream& operator=(const SchannelStream&) = delete;

    // Runs the handshake, then judges the server (AdmitServer) before anything is sent through
    // the session.
    void Handshake(Deadline deadline) {
        try {
            Negotiate(deadline);
        } catch (const TlsError& error) {
            throw TlsError(TlsHandshakeFailure(error.Message(), peer_.ServerName), TlsRefusal::None,
                           error.OsError());
        }
        CtxtHandle context = context_.Get();
        SecPkgContext_ConnectionInfo info{};
        if (Sspi().QueryContextAttributesW(&context, SECPKG_ATTR_CONNECTION_INFO, &info) ==
            SEC_E_OK) {
            if ((info.dwProtocol & SP_PROT_TLS1_3_CLIENT) != 0) {
                peer_.Version = L"TLSv1.3";
                tls13_ = true;
            } else if ((info.dwProtocol & SP_PROT_TLS1_2_CLIENT) != 0) {
                peer_.Version = L"TLSv1.2";
            }
        }
        // The credentials allow nothing older, and this makes sure of it.
        if (peer_.Version.empty()) {
            throw TlsError(L"The server agreed on a protocol older than TLS 1.2", TlsRefusal::None);
        }
        AdmitServer(ServerFactsOf(context, state_.Settings.ServerName, peer_), state_.Settings,
                    peer_);
        const SECURITY_STATUS sizes =
            Sspi().QueryContextAttributesW(&context, SECPKG_ATTR_STREAM_SIZES, &sizes_);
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
            CtxtHandle context = context_.Get();
            const SECURITY_STATUS status = Sspi().EncryptMessage(&context, 0, &description, 0);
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
        if (context_ && established_ && !ended_ && !closeSent_) {
            SendCloseNotify();
        }
        context_.Reset();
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
            const bool first = !context_;
            std::array<SecBuffer, 2> input{{
                {static_cast<ULONG>(UnusedSize()), SECBUFFER_TOKEN, Unused()},
                {0, SECBUFFER_EMPTY, nullptr},
            }};
            SecBufferDesc inputDescription{SECBUFFER_VERSION, 2, input.data()};
            SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outputDescription{SECBUFFER_VERSION, 1, &output};
            ULONG attributes = 0;
            CredHandle credential = state_.Credential.Get();
            CtxtHandle context = context_.Get();
            const SECURITY_STATUS status = sspi.InitializeSecurityContextW(
                &credential, first ? nullptr : &context, state_.TargetName(), kRequest, 0, 0,
                first ? nullptr : &inputDescription, 0, first ? &context : nullptr,
                &outputDescription, &attributes, nullptr);
            if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) {
                context_.Reset(context);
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
            if (UnusedSize() == 0) {
                RequireMore(deadline);
            }
        }
    }

    // Decrypts every whole record that has arrived into `ready_`; true when that changed
    // anything (data, the end, a post-handshake message handled, a record used up).
    bool DecryptAvailable(Deadline deadline) {
        bool changed = false;
        while (UnusedSize() > 0 && !ended_) {
            std::array<SecBuffer, 4> buffers{{
                {static_cast<ULONG>(UnusedSize()), SECBUFFER_DATA, Unused()},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
                {0, SECBUFFER_EMPTY, nullptr},
            }};
            SecBufferDesc description{SECBUFFER_VERSION, 4, buffers.data()};
            CtxtHandle context = context_.Get();
            const SECURITY_STATUS status =
                Sspi().DecryptMessage(&context, &description, 0, nullptr);
            if (status == SEC_E_INCOMPLETE_MESSAGE) {
                return changed;
            }
            if (status == SEC_I_CONTEXT_EXPIRED) {
                // The server's authenticated close.
                ended_ = true;
                endConfirmed_ = true;
                DropIncoming();
                return true;
            }
            if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
                Fail(L"The secure connection failed", status);
            }
            // The message's data is the first buffer after the header that Schannel marks as
            // data, and the unused input the first marked extra. The first buffer is where the
            // record was handed in: it may keep its type while holding ciphertext.
            const SecBuffer* data = nullptr;
            const SecBuffer* extra = nullptr;
            for (std::size_t i = 1; i < buffers.size(); ++i) {
                if (data == nullptr && buffers[i].BufferType == SECBUFFER_DATA) {
                    data = &buffers[i];
                } else if (extra == nullptr && buffers[i].BufferType == SECBUFFER_EXTRA) {
                    extra = &buffers[i];
                }
            }
            if (status == SEC_E_OK && data != nullptr && data->cbBuffer > 0) {
                const auto* text = static_cast<const char*>(data->pvBuffer);
                // Decrypted in place: anything outside the record handed in is not plaintext.
                // Judged by offsets, never by comparing pointers: a pointer before the input
                // wraps to a huge offset, and one past its end is refused before the room left
                // is computed, so neither can pass.
                const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(text) -
                                              reinterpret_cast<std::uintptr_t>(Unused());
                if (offset > UnusedSize() || data->cbBuffer > UnusedSize() - offset) {
                    Fail(L"The system's TLS returned data outside the record", status);
                }
                ready_.insert(ready_.end(), text, text + data->cbBuffer);
            }
            const std::size_t before = UnusedSize();
            KeepExtra(extra != nullptr ? *extra : SecBuffer{0, SECBUFFER_EMPTY, nullptr});
            if (UnusedSize() >= before) {
                Fail(L"The system's TLS used up no received data", status);
            }
            // An empty record (SEC_E_OK without data) is legal and is no data: only
            // SEC_I_CONTEXT_EXPIRED is the server's close, and reading goes on. Wine reports a
            // close_notify so, and a server may wait for our close before it ends the connection
            // (vsftpd does). A resuming connection (an FTP data connection) only receives, so it
            // answers with its own close, which still lets a server that goes on sending be read to
            // its end; the stream then ends at the TCP level, unconfirmed, and the FTP client
            // judges it by the size the server announced. The control connection keeps its own side
            // open.
            if (status == SEC_E_OK && (data == nullptr || data->cbBuffer == 0) &&
                link_ == TlsLink::Resuming && !closeSent_) {
                SendCloseNotify();
            }
            changed = true;
            if (status == SEC_I_RENEGOTIATE) {
                if (!tls13_) {
                    // Under TLS 1.2 this is the server asking for a new handshake, whose
                    // certificate would not pass through AdmitServer. FTP servers have no reason
                    // to ask for one.
                    Fail(L"The server asked to renegotiate the secure session, which is refused",
                         status);
                }
                // Under TLS 1.3 a message of the protocol itself after the handshake (session
                // tickets, key updates), never a new certificate: Schannel wants it through the
                // handshake call.
                established_ = false;
                Negotiate(deadline);
            }
        }
        return changed;
    }

    // The received bytes not yet used up, at the end of `incoming_`.
    [[nodiscard]] char* Unused() noexcept { return incoming_.data() + incomingBegin_; }
    [[nodiscard]] std::size_t UnusedSize() const noexcept {
        return incoming_.size() - incomingBegin_;
    }

    void DropIncoming() noexcept {
        incoming_.clear();
        incomingBegin_ = 0;
    }

    // Keeps the unused end of the input that `extra` names, or nothing. What comes before it is
    // only skipped, so the records of one receive are not moved once each: Fill moves what is
    // left (less than a record) to the front before it receives.
    void KeepExtra(const SecBuffer& extra) {
        if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 &&
            extra.cbBuffer <= UnusedSize()) {
            incomingBegin_ = incoming_.size() - extra.cbBuffer;
        } else {
            DropIncoming();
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
        if (incomingBegin_ > 0) {
            const std::size_t unused = UnusedSize();
            std::memmove(incoming_.data(), Unused(), unused);
            incoming_.resize(unused);
            incomingBegin_ = 0;
        }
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
        closeSent_ = true;
        const Secur32Api* sspi = Secur32();
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer control{sizeof(type), SECBUFFER_TOKEN, &type};
        SecBufferDesc controlDescription{SECBUFFER_VERSION, 1, &control};
        CtxtHandle context = context_.Get();
        if (sspi->ApplyControlToken(&context, &controlDescription) != SEC_E_OK) {
            return;
        }
        SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outputDescription{SECBUFFER_VERSION, 1, &output};
        ULONG attributes = 0;
        CredHandle credential = state_.Credential.Get();
        const SECURITY_STATUS status = sspi->InitializeSecurityContextW(
            &credential, &context, state_.TargetName(), kRequest, 0, 0, nullptr, 0, nullptr,
            &outputDescription, &attributes, nullptr);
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
    TlsContextHandle context_;
    bool established_ = false;
    TlsLink link_;
    bool tls13_ = false;      // the protocol agreed on is TLS 1.3
    bool closeSent_ = false;  // our close_notify has gone (or was tried)
    SecPkgContext_StreamSizes sizes_{};
    std::vector<char> incoming_;  // received; not yet decrypted: [incomingBegin_, end)
    std::size_t incomingBegin_ = 0;
    std::vector<char> ready_;  // decrypted, not yet handed out: [readyBegin_, end)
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
    CredHandle credential{};
    SCH_CREDENTIALS credentials{};
    credentials.dwVersion = SCH_CREDENTIALS_VERSION;
    credentials.dwFlags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    credentials.cTlsParameters = 1;
    credentials.pTlsParameters = &parameters;
    SECURITY_STATUS status = sspi.AcquireCredentialsHandleW(
        nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &credentials,
        nullptr, nullptr, &credential, nullptr);
    if (status != SEC_E_OK) {
        // Systems that predate SCH_CREDENTIALS know only the older form, with TLS 1.2 alone.
        SCHANNEL_CRED older{};
        older.dwVersion = SCHANNEL_CRED_VERSION;
        older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
        older.dwFlags = credentials.dwFlags;
        status = sspi.AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr,
                                                nullptr, &credential, nullptr);
    }
    if (status != SEC_E_OK) {
        Fail(L"Cannot set up TLS", status);
    }
    state_->Credential.Reset(credential);
}

TlsContext::~TlsContext() = default;

std::unique_ptr<Transport> TlsContext::Secure(std::unique_ptr<Transport> plain, Deadline deadline,
                                              TlsLink link) {
    TlsPeer& peer = link == TlsLink::First ? state_->First : state_->Resumed;
    peer = TlsPeer{};
    peer.ServerName = state_->Settings.ServerName;
    auto stream = std::make_unique<SchannelStream>(std::move(plain), *state_, peer, link);
    stream->Handshake(deadline);
    return stream;
}

const TlsPeer& TlsContext::FirstPeer() const noexcept {
    return state_->First;
}

}  // namespace kestrin
