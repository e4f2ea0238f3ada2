// Secure sessions through OpenSSL. The TLS engine works on memory buffers only; every byte goes
// to and from the network through the wrapped Transport, so each wait keeps the caller's
// deadline, exactly as the Schannel version does.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "Platform/Os/KeyPin.h"
#include "Platform/Tls/Tls.h"
#include "Platform/Tls/TlsJudge.h"
#include "Platform/UniqueHandle.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

// What the network brings is read in pieces of this size; a TLS record is at most about 16 KiB.
constexpr std::size_t kNetworkChunk = 64 * 1024;

// Traits of an OpenSSL object that `Free` releases (see UniqueHandle).
template <typename Object, auto Free>
struct OpenSslTraits {
    using Handle = Object*;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle handle) noexcept { (void)Free(handle); }
};

using SslContextPtr = UniqueHandle<OpenSslTraits<SSL_CTX, &SSL_CTX_free>>;
using SslPtr = UniqueHandle<OpenSslTraits<SSL, &SSL_free>>;
using SslSessionPtr = UniqueHandle<OpenSslTraits<SSL_SESSION, &SSL_SESSION_free>>;
using BioPtr = UniqueHandle<OpenSslTraits<BIO, &BIO_free>>;
using X509StoreContextPtr = UniqueHandle<OpenSslTraits<X509_STORE_CTX, &X509_STORE_CTX_free>>;
using GeneralNamesPtr = UniqueHandle<OpenSslTraits<GENERAL_NAMES, &GENERAL_NAMES_free>>;

// The first error of OpenSSL's queue as text, and the queue emptied.
std::wstring OpenSslReason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return L"no detail";
    }
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return Utf8ToWide(text.data());
}

std::wstring NameText(const X509_NAME* name) {
    const BioPtr out(BIO_new(BIO_s_mem()));
    if (!out ||
        X509_NAME_print_ex(out.Get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.Get(), &data);
    return size > 0 ? Utf8ToWide(std::string(data, static_cast<std::size_t>(size))) : L"";
}

// The pin of the certificate's key: SHA-256 of its DER SubjectPublicKeyInfo.
std::wstring KeyPinOf(X509* certificate) {
    unsigned char* der = nullptr;
    const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    if (size <= 0) {
        return {};
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int digestSize = 0;
    const int hashed = EVP_Digest(der, static_cast<std::size_t>(size), digest.data(), &digestSize,
                                  EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return hashed == 1 && digestSize == digest.size() ? LowercaseHex(digest) : L"";
}

// What a failed verification of the chain (the name aside) says.
TlsChainStatus ChainStatusOf(int verifyError) {
    switch (verifyError) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return TlsChainStatus::Expired;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return TlsChainStatus::UntrustedRoot;
        default:
            return TlsChainStatus::Other;
    }
}

std::wstring Latin1ToWide(const unsigned char* data, int size) {
    std::wstring text;
    for (int i = 0; i < size; ++i) {
        text += static_cast<wchar_t>(data[i]);
    }
    return text;
}

// The DNS names and IP addresses of the certificate's subject alternative names, or its
// subject's common names where it has none.
std::vector<std::wstring> CertificateNamesOf(X509* certificate) {
    std::vector<std::wstring> names;
    const GeneralNamesPtr alternatives(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    const int count = alternatives ? sk_GENERAL_NAME_num(alternatives.Get()) : 0;
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives.Get(), i);
        if (name->type == GEN_DNS) {
            names.push_back(Latin1ToWide(ASN1_STRING_get0_data(name->d.dNSName),
                                         ASN1_STRING_length(name->d.dNSName)));
        } else if (name->type == GEN_IPADD) {
            const BioPtr out(BIO_new(BIO_s_mem()));
            char* data = nullptr;
            if (out && GENERAL_NAME_print(out.Get(), const_cast<GENERAL_NAME*>(name)) == 1) {
                const long size = BIO_get_mem_data(out.Get(), &data);
                std::string text(data, static_cast<std::size_t>(size > 0 ? size : 0));
                constexpr std::string_view kPrefix = "IP Address:";
                if (text.starts_with(kPrefix)) {
                    text.erase(0, kPrefix.size());
                }
                names.push_back(Utf8ToWide(text));
            }
        }
    }
    if (count > 0) {
        return names;
    }
    const X509_NAME* subject = X509_get_subject_name(certificate);
    for (int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0;
         at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) {
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
        names.push_back(Latin1ToWide(ASN1_STRING_get0_data(value), ASN1_STRING_length(value)));
    }
    return names;
}

// What the system says of the certificate that `ssl`'s handshake brought, checked against the
// machine's roots (`ctx`'s store) and `serverName`; the certificate's names go to `peer`. Works
// for a resumed session too, whose certificate and chain the session keeps.
TlsServerFacts ServerFactsOf(SSL* ssl, const std::string& serverName, TlsPeer& peer) {
    TlsServerFacts facts;
    X509* leaf = SSL_get0_peer_certificate(ssl);
    if (leaf == nullptr) {
        return facts;
    }
    facts.HasCertificate = true;
    peer.Subject = NameText(X509_get_subject_name(leaf));
    peer.Issuer = NameText(X509_get_issuer_name(leaf));
    peer.KeyPin = KeyPinOf(leaf);
    peer.CertificateNames = CertificateNamesOf(leaf);
    facts.KeyPin = peer.KeyPin;
    // The chain up to a trusted root, validity periods and the server purpose, as libssl itself
    // verifies a server (its parameters, its security level), but without the name, which is
    // a fact of its own.
    const X509StoreContextPtr store(X509_STORE_CTX_new());
    if (store && X509_STORE_CTX_init(store.Get(), SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)),
                                     leaf, SSL_get_peer_cert_chain(ssl)) == 1) {
        X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(store.Get());
        (void)X509_STORE_CTX_set_default(store.Get(), "ssl_server");
        (void)X509_VERIFY_PARAM_set1(parameters, SSL_get0_param(ssl));
        X509_VERIFY_PARAM_set_auth_level(parameters, SSL_get_security_level(ssl));
        facts.Chain = X509_verify_cert(store.Get()) == 1
                          ? TlsChainStatus::Trusted
                          : ChainStatusOf(X509_STORE_CTX_get_error(store.Get()));
    }
    facts.NameMatches =
        !serverName.empty() &&
        (X509_check_host(leaf, serverName.data(), serverName.size(), 0, nullptr) == 1 ||
         X509_check_ip_asc(leaf, serverName.c_str(), 0) == 1);
    ERR_clear_error();
    return facts;
}

// One secure session over a Transport.
class OpenSslStream final : public Transport {
  public:
    OpenSslStream(std::unique_ptr<Transport> plain, SslPtr ssl, TlsPeer& peer, bool first)
        : plain_(std::move(plain)), ssl_(std::move(ssl)), peer_(peer), first_(first) {
        BioPtr in(BIO_new(BIO_s_mem()));
        BioPtr out(BIO_new(BIO_s_mem()));
        if (!in || !out) {
            throw TlsError(L"Cannot set up the secure session: " + OpenSslReason(),
                           TlsRefusal::None);
        }
        // An empty input buffer means "wait for more", never the end of the stream.
        BIO_set_mem_eof_return(in.Get(), -1);
        in_ = in.Get();
        out_ = out.Get();
        SSL_set_bio(ssl_.Get(), in.Release(), out.Release());
        SSL_set_connect_state(ssl_.Get());
        SSL_set_app_data(ssl_.Get(), this);
    }

    ~OpenSslStream() override { Close(); }
    OpenSslStream(const OpenSslStream&) = delete;
    OpenSslStream& operator=(const OpenSslStream&) = delete;

    [[nodiscard]] bool IsFirst() const noexcept { return first_; }
    [[nodiscard]] SSL* Ssl() const noexcept { return ssl_.Get(); }

    void Handshake(Deadline deadline) {
        for (;;) {
            ERR_clear_error();
            const int result = SSL_do_handshake(ssl_.Get());
            Flush(deadline);
            if (result == 1) {
                peer_.Version = Utf8ToWide(SSL_get_version(ssl_.Get()));
                return;
            }
            const int error = SSL_get_error(ssl_.Get(), result);
            if (error == SSL_ERROR_WANT_READ) {
                if (!Fill(deadline)) {
                    throw TlsError(
                        TlsHandshakeFailure(
                            L"The server closed the connection during the secure handshake",
                            peer_.ServerName),
                        TlsRefusal::None);
                }
                continue;
            }
            throw TlsError(TlsHandshakeFailure(L"The secure handshake failed: " + OpenSslReason(),
                                               peer_.ServerName),
                           TlsRefusal::None);
        }
    }

    void SendAll(std::string_view data, Deadline deadline) override {
        CheckOpen();
        while (!data.empty()) {
            ERR_clear_error();
            std::size_t written = 0;
            const int result = SSL_write_ex(ssl_.Get(), data.data(), data.size(), &written);
            Flush(deadline);
            if (result == 1) {
                data.remove_prefix(written);
                continue;
            }
            if (SSL_get_error(ssl_.Get(), result) == SSL_ERROR_WANT_READ) {
                if (!Fill(deadline)) {
                    throw TlsError(L"The server closed the secure connection", TlsRefusal::None);
                }
                continue;
            }
            throw TlsError(L"Cannot send over the secure connection: " + OpenSslReason(),
                           TlsRefusal::None);
        }
    }

    std::size_t Receive(char* buffer, std::size_t size, Deadline deadline) override {
        CheckOpen();
        std::size_t total = 0;
        while (!ended_ && total < size) {
            ERR_clear_error();
            std::size_t got = 0;
            const int result = SSL_read_ex(ssl_.Get(), buffer + total, size - total, &got);
            if (result == 1) {
                total += got;
                continue;
            }
            const int error = SSL_get_error(ssl_.Get(), result);
            // Reading may have produced a reply of the protocol's own (a key update, an alert).
            Flush(deadline);
            if (error == SSL_ERROR_ZERO_RETURN) {
                // The server's authenticated close: the stream ended on purpose.
                ended_ = true;
                endConfirmed_ = true;
            } else if (error == SSL_ERROR_WANT_READ) {
                if (total > 0) {
                    break;
                }
                if (!Fill(deadline)) {
                    // Cut off without the authenticated close: EndConfirmed stays false.
                    ended_ = true;
                }
            } else {
                throw TlsError(L"The secure connection failed: " + OpenSslReason(),
                               TlsRefusal::None);
            }
        }
        return total;
    }

    [[nodiscard]] bool EndConfirmed() const noexcept override { return endConfirmed_; }

    void Close() noexcept override {
        if (plain_ == nullptr) {
            return;
        }
        if (!ended_ && SSL_is_init_finished(ssl_.Get()) == 1) {
            // Our own authenticated close, sent if the socket takes it at once; never waited for.
            ERR_clear_error();
            (void)SSL_shutdown(ssl_.Get());
            try {
                Flush(SteadyClock::now());
            } catch (...) {
                // The close is a courtesy; the connection goes in any case.
            }
        }
        ERR_clear_error();
        plain_->Close();
        plain_.reset();
    }

    [[nodiscard]] std::wstring Describe() const override { return DescribeTls(peer_); }

  private:
    void CheckOpen() const {
        if (plain_ == nullptr) {
            throw TlsError(L"The secure connection is closed", TlsRefusal::None);
        }
    }

    // Sends what the engine has written.
    void Flush(Deadline deadline) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(out_, &data);
        if (size > 0) {
            const std::string_view pending(data, static_cast<std::size_t>(size));
            plain_->SendAll(pending, deadline);
            (void)BIO_reset(out_);
        }
    }

    // Hands what the network brings to the engine; false at the end of the stream.
    bool Fill(Deadline deadline) {
        if (chunk_.empty()) {
            chunk_.resize(kNetworkChunk);
        }
        const std::size_t got = plain_->Receive(chunk_.data(), chunk_.size(), deadline);
        if (got == 0) {
            return false;
        }
        if (BIO_write(in_, chunk_.data(), static_cast<int>(got)) != static_cast<int>(got)) {
            throw TlsError(L"Cannot buffer the secure connection's data", TlsRefusal::None);
        }
        return true;
    }

    std::unique_ptr<Transport> plain_;
    SslPtr ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    TlsPeer& peer_;
    bool first_;  // the first connection, whose session the others resume
    std::vector<char> chunk_;
    bool ended_ = false;
    bool endConfirmed_ = false;
};

}  // namespace

struct TlsContext::State {
    TlsSettings Settings;
    std::string ServerName;  // Settings.ServerName in UTF-8
    SslContextPtr Ctx;
    TlsPeer First;
    TlsPeer Resumed;  // the last resuming connection's handshake
    SslSessionPtr FirstSession;

    // Stands in for OpenSSL's check of the server's certificate during the handshake: the
    // server is judged once the handshake is done (AdmitServer), as on every platform, before
    // anything is sent through the session.
    static int DeferCheck(X509_STORE_CTX* /*store*/, void* /*arg*/) { return 1; }

    // Keeps the first connection's newest session for the resuming connections.
    static int KeepSession(SSL* ssl, SSL_SESSION* session) {
        auto* stream = static_cast<OpenSslStream*>(SSL_get_app_data(ssl));
        auto* state = static_cast<State*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if (stream == nullptr || state == nullptr || !stream->IsFirst()) {
            return 0;
        }
        state->FirstSession.Reset(session);
        return 1;  // the reference is ours now
    }
};

TlsContext::TlsContext(TlsSettings settings) : state_(std::make_unique<State>()) {
    CheckTlsSettings(settings);
    state_->Settings = std::move(settings);
    state_->ServerName = WideToUtf8(state_->Settings.ServerName);
    state_->Ctx.Reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* ctx = state_->Ctx.Get();
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(ctx) != 1) {
        throw TlsError(L"Cannot set up TLS: " + OpenSslReason(), TlsRefusal::None);
    }
    SSL_CTX_set_app_data(ctx, state_.get());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &State::DeferCheck, nullptr);
    // The server is judged after each handshake; a renegotiation (TLS 1.2) would bring a new
    // certificate past that check. FTP servers have no reason to renegotiate, so it is refused.
    // A TLS 1.3 key update is no renegotiation and keeps working.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Sessions are kept by this context alone (KeepSession), never in OpenSSL's shared cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &State::KeepSession);
}

TlsContext::~TlsContext() = default;

std::unique_ptr<Transport> TlsContext::Secure(std::unique_ptr<Transport> plain, Deadline deadline,
                                              TlsLink link) {
    const bool first = link == TlsLink::First;
    TlsPeer& peer = first ? state_->First : state_->Resumed;
    peer = TlsPeer{};
    peer.ServerName = state_->Settings.ServerName;
    SslPtr ssl(SSL_new(state_->Ctx.Get()));
    if (!ssl) {
        plain->Close();
        throw TlsError(L"Cannot set up the secure session: " + OpenSslReason(), TlsRefusal::None);
    }
    const std::string& name = state_->ServerName;
    if (!name.empty() && SSL_set_tlsext_host_name(ssl.Get(), name.c_str()) != 1) {
        plain->Close();
        throw TlsError(L"The server name cannot be used for TLS", TlsRefusal::None);
    }
    if (!first && state_->FirstSession) {
        // A TLS 1.3 session that has been resumed once is marked spent by OpenSSL, but FTP
        // servers want each data connection to resume the control connection's session: each
        // resuming connection gets a copy of it.
        const SslSessionPtr copy(SSL_SESSION_dup(state_->FirstSession.Get()));
        if (!copy || SSL_set_session(ssl.Get(), copy.Get()) != 1) {
            ERR_clear_error();
        }
    }
    auto stream = std::make_unique<OpenSslStream>(std::move(plain), std::move(ssl), peer, first);
    stream->Handshake(deadline);
    AdmitServer(ServerFactsOf(stream->Ssl(), name, peer), state_->Settings, peer);
    return stream;
}

const TlsPeer& TlsContext::FirstPeer() const noexcept {
    return state_->First;
}

}  // namespace kestrin
