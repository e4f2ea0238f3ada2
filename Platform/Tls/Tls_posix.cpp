// Secure sessions through OpenSSL. The TLS engine works on memory buffers only; every byte goes
// to and from the network through the wrapped Transport, so each wait keeps the caller's
// deadline, exactly as the Schannel version does.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "Platform/Os/KeyPin.h"
#include "Platform/Tls/Tls.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

// What the network brings is read in pieces of this size; a TLS record is at most about 16 KiB.
constexpr std::size_t kNetworkChunk = 64 * 1024;

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
struct SessionFree {
    void operator()(SSL_SESSION* session) const noexcept { SSL_SESSION_free(session); }
};
struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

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
    const std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out ||
        X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        return {};
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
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

TlsRefusal RefusalOf(int verifyError) {
    switch (verifyError) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return TlsRefusal::Name;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return TlsRefusal::Expired;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
            return TlsRefusal::UntrustedRoot;
        default:
            return TlsRefusal::Other;
    }
}

// One secure session over a Transport.
class OpenSslStream final : public Transport {
  public:
    OpenSslStream(std::unique_ptr<Transport> plain, SSL* ssl, TlsPeer& peer, bool control)
        : plain_(std::move(plain)), ssl_(ssl), peer_(peer), control_(control) {
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        if (in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            throw TlsError(L"Cannot set up the secure session: " + OpenSslReason(),
                           TlsRefusal::None);
        }
        // An empty input buffer means "wait for more", never the end of the stream.
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl_.get(), in, out);
        SSL_set_connect_state(ssl_.get());
        in_ = in;
        out_ = out;
        SSL_set_app_data(ssl_.get(), this);
    }

    ~OpenSslStream() override { Close(); }
    OpenSslStream(const OpenSslStream&) = delete;
    OpenSslStream& operator=(const OpenSslStream&) = delete;

    [[nodiscard]] TlsPeer& Peer() noexcept { return peer_; }
    [[nodiscard]] bool IsControl() const noexcept { return control_; }

    void Handshake(Deadline deadline) {
        for (;;) {
            ERR_clear_error();
            const int result = SSL_do_handshake(ssl_.get());
            Flush(deadline);
            if (result == 1) {
                peer_.Version = Utf8ToWide(SSL_get_version(ssl_.get()));
                return;
            }
            const int error = SSL_get_error(ssl_.get(), result);
            if (error == SSL_ERROR_WANT_READ) {
                if (!Fill(deadline)) {
                    throw TlsError(L"The server closed the connection during the secure handshake",
                                   TlsRefusal::None);
                }
                continue;
            }
            if (peer_.Refusal != TlsRefusal::None) {
                ERR_clear_error();
                throw TlsError(TlsRefusalMessage(peer_.Refusal), peer_.Refusal);
            }
            throw TlsError(L"The secure handshake failed: " + OpenSslReason(), TlsRefusal::None);
        }
    }

    void SendAll(std::string_view data, Deadline deadline) override {
        CheckOpen();
        while (!data.empty()) {
            ERR_clear_error();
            std::size_t written = 0;
            const int result = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
            Flush(deadline);
            if (result == 1) {
                data.remove_prefix(written);
                continue;
            }
            if (SSL_get_error(ssl_.get(), result) == SSL_ERROR_WANT_READ) {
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
            const int result = SSL_read_ex(ssl_.get(), buffer + total, size - total, &got);
            if (result == 1) {
                total += got;
                continue;
            }
            const int error = SSL_get_error(ssl_.get(), result);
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
        if (!ended_ && SSL_is_init_finished(ssl_.get()) == 1) {
            // Our own authenticated close, sent if the socket takes it at once; never waited for.
            ERR_clear_error();
            (void)SSL_shutdown(ssl_.get());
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
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
    TlsPeer& peer_;
    bool control_;
    std::vector<char> chunk_;
    bool ended_ = false;
    bool endConfirmed_ = false;
};

}  // namespace

struct TlsContext::State {
    TlsSettings Settings;
    std::unique_ptr<SSL_CTX, SslCtxFree> Ctx;
    TlsPeer Control;
    TlsPeer Data;  // the last data connection's handshake
    std::unique_ptr<SSL_SESSION, SessionFree> ControlSession;

    // Checks the server's certificate during the handshake, in place of OpenSSL's own check, so
    // that the pins can stand in for the chain and the reason of a refusal is known.
    static int CheckServer(X509_STORE_CTX* store, void* arg) {
        auto& state = *static_cast<State*>(arg);
        SSL* ssl = static_cast<SSL*>(
            X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* stream = static_cast<OpenSslStream*>(SSL_get_app_data(ssl));
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        if (stream == nullptr || leaf == nullptr) {
            return 0;
        }
        TlsPeer& peer = stream->Peer();
        peer.Subject = NameText(X509_get_subject_name(leaf));
        peer.Issuer = NameText(X509_get_issuer_name(leaf));
        peer.KeyPin = KeyPinOf(leaf);
        if (!state.Settings.KeyPins.empty()) {
            // A pinned key is the whole check: a server with its own certificate has no chain to
            // a trusted root, and its name is what the deployer pinned it for.
            if (!peer.KeyPin.empty() && PublisherKeyMatches(state.Settings.KeyPins, peer.KeyPin)) {
                peer.Trust = TlsTrust::Pin;
                return 1;
            }
            peer.Refusal = TlsRefusal::Pin;
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
        // The chain up to a trusted root, validity periods and the server name (set with
        // SSL_set1_host), all of them.
        if (X509_verify_cert(store) == 1) {
            peer.Trust = TlsTrust::Chain;
            return 1;
        }
        peer.Refusal = RefusalOf(X509_STORE_CTX_get_error(store));
        return 0;
    }

    // Keeps the control connection's newest session for the data connections to resume.
    static int KeepSession(SSL* ssl, SSL_SESSION* session) {
        auto* stream = static_cast<OpenSslStream*>(SSL_get_app_data(ssl));
        auto* state = static_cast<State*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
        if (stream == nullptr || state == nullptr || !stream->IsControl()) {
            return 0;
        }
        state->ControlSession.reset(session);
        return 1;  // the reference is ours now
    }
};

TlsContext::TlsContext(TlsSettings settings) : state_(std::make_unique<State>()) {
    CheckTlsSettings(settings);
    state_->Settings = std::move(settings);
    state_->Ctx.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* ctx = state_->Ctx.get();
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(ctx) != 1) {
        throw TlsError(L"Cannot set up TLS: " + OpenSslReason(), TlsRefusal::None);
    }
    SSL_CTX_set_app_data(ctx, state_.get());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &State::CheckServer, state_.get());
    // Sessions are kept by this context alone (KeepSession), never in OpenSSL's shared cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &State::KeepSession);
}

TlsContext::~TlsContext() = default;

std::unique_ptr<Transport> TlsContext::Secure(std::unique_ptr<Transport> plain, Deadline deadline,
                                              TlsLink link) {
    const bool control = link == TlsLink::Control;
    TlsPeer& peer = control ? state_->Control : state_->Data;
    peer = TlsPeer{};
    SSL* ssl = SSL_new(state_->Ctx.get());
    if (ssl == nullptr) {
        plain->Close();
        throw TlsError(L"Cannot set up the secure session: " + OpenSslReason(), TlsRefusal::None);
    }
    auto stream = std::make_unique<OpenSslStream>(std::move(plain), ssl, peer, control);
    const std::string name = WideToUtf8(state_->Settings.ServerName);
    if (!name.empty() && (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 ||
                          SSL_set1_host(ssl, name.c_str()) != 1)) {
        throw TlsError(L"The server name cannot be used for TLS", TlsRefusal::None);
    }
    if (!control && state_->ControlSession != nullptr) {
        // A TLS 1.3 session that has been resumed once is marked spent by OpenSSL, but FTP
        // servers want each data connection to resume the control connection's session: each
        // data connection gets a copy of it.
        const std::unique_ptr<SSL_SESSION, SessionFree> copy(
            SSL_SESSION_dup(state_->ControlSession.get()));
        if (copy == nullptr || SSL_set_session(ssl, copy.get()) != 1) {
            ERR_clear_error();
        }
    }
    stream->Handshake(deadline);
    return stream;
}

const TlsPeer& TlsContext::ControlPeer() const noexcept {
    return state_->Control;
}

}  // namespace kestrin
