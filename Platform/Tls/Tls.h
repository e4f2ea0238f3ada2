#pragma once

// Secure sessions (TLS) over a Transport, with the server checked, through the system's own TLS:
// OpenSSL on Linux (Tls_posix.cpp), Schannel on Windows (Tls_win.cpp). The description of a
// session for people (TlsDescription.cpp) is portable.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Net/Socket.h"
#include "Platform/Net/Transport.h"

namespace kestrin {

// How the server's certificate was trusted.
enum class TlsTrust {
    None,   // not (yet) trusted
    Chain,  // its chain ends at a root the machine trusts and it is valid for the server name
    Pin,    // its key matches one of the configured pins
};

// Why the server's certificate was refused.
enum class TlsRefusal {
    None,
    Name,           // not valid for the server name
    UntrustedRoot,  // its chain does not end at a root the machine trusts
    Expired,        // outside its validity period (it or a certificate of its chain)
    Pin,            // its key matches none of the pins
    Other,          // any other fault of the certificate or its chain
};

// What one handshake learnt about the server. Nothing here is secret.
struct TlsPeer {
    std::wstring Version;  // the protocol agreed on, "TLSv1.2" or "TLSv1.3"; empty before that
    std::wstring Subject;  // the server certificate's subject, "CN=...,O=..."
    std::wstring Issuer;   // and its issuer
    std::wstring KeyPin;   // the pin of the server's key: 64 lowercase hex digits
    TlsTrust Trust = TlsTrust::None;
    TlsRefusal Refusal = TlsRefusal::None;
    std::wstring ServerName;  // the name sent (SNI) and checked against: the ServerSite setting
    // The names the certificate is for, as the server wrote them: the DNS names of its subject
    // alternative names (and their addresses, where the system lists them), or its subject's
    // common name where it has none.
    std::vector<std::wstring> CertificateNames;
};

// Raised when a secure session cannot be set up or breaks. A SocketError, so that every user of a
// Transport handles it as a failed connection.
class TlsError : public SocketError {
  public:
    TlsError(std::wstring message, TlsRefusal refusal, unsigned long code = 0)
        : SocketError(std::move(message), code, false), refusal_(refusal) {}
    [[nodiscard]] const wchar_t* ClassName() const noexcept override { return L"ETlsError"; }
    // Why the server's certificate was refused; None when the failure was something else.
    [[nodiscard]] TlsRefusal Refusal() const noexcept { return refusal_; }

  private:
    TlsRefusal refusal_;
};

// How the server is checked.
struct TlsSettings {
    // Sent as the server name (SNI). Without pins the certificate must be valid for this name and
    // its chain must end at a root the machine trusts.
    std::wstring ServerName;
    // Pins of the server's key (the SHA-256 of its DER SubjectPublicKeyInfo, as hex digits), in
    // the form and under the rules of the publisher key pin. When set, the key must match one of
    // them, and neither chain nor name is required. Must be well formed (TlsKeyPinsWellFormed).
    std::wstring KeyPins;
};

// Which connection to one server a secure session is for.
enum class TlsLink {
    First,     // a full handshake; its session is kept for the connections that follow
    Resuming,  // resumes the first connection's session (FTP servers commonly require that for
               // their data connections); it only receives
};

// What the connections to one server share: the system's credentials, the settings (server name,
// pins), and the first connection's session to resume. Every protocol secures its connections
// through one of these, so the server is judged by one rule (AdmitServer). Not thread-safe.
class TlsContext {
  public:
    // Sets up the system's TLS for `settings` (TLS 1.2 at least). Touches no network. Raises
    // TlsError when the system's TLS is not available.
    explicit TlsContext(TlsSettings settings);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // Runs the client's handshake over `plain` within `deadline` and checks the server as the
    // settings say; returns the secure stream, which owns `plain`. Raises TlsError when the
    // handshake fails or the server is refused; `plain` is closed then. The secure stream never
    // waits beyond the deadlines its callers give it.
    [[nodiscard]] std::unique_ptr<Transport> Secure(std::unique_ptr<Transport> plain,
                                                    Deadline deadline, TlsLink link);

    // What the first connection's handshake learnt, kept after a refusal as well.
    [[nodiscard]] const TlsPeer& FirstPeer() const noexcept;

    // What the platform's file keeps for the session; defined there.
    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Whether `name` can be sent as the server name: no NUL or other control character, which could
// cut the name short or forge a line wherever it is shown.
[[nodiscard]] bool TlsServerNameUsable(std::wstring_view name) noexcept;

// Whether `pins` is empty or well formed under the rules of the publisher key pin.
[[nodiscard]] bool TlsKeyPinsWellFormed(std::wstring_view pins);

// Raises TlsError when `settings` cannot check a server: a malformed pin setting, a server name
// that is not usable (TlsServerNameUsable), or neither a pin nor a server name. Both TlsContext
// constructors call it first.
void CheckTlsSettings(const TlsSettings& settings);

// The message of the TlsError that refuses a server for `refusal`.
[[nodiscard]] const wchar_t* TlsRefusalMessage(TlsRefusal refusal) noexcept;

// The message of the TlsError for a handshake that failed before the server could be checked
// (`detail` says how): names the server name sent, since a server commonly refuses a name it
// does not serve.
[[nodiscard]] std::wstring TlsHandshakeFailure(std::wstring_view detail,
                                               std::wstring_view serverName);

// Whether `peer` holds anything of a handshake: a protocol agreed on or a refused certificate.
[[nodiscard]] bool HasTls(const TlsPeer& peer) noexcept;

// One line for people about a secure session or a refused server: the protocol, the certificate's
// subject and issuer, how it was trusted and the key pin to copy, or why it was refused.
[[nodiscard]] std::wstring DescribeTls(const TlsPeer& peer);

}  // namespace kestrin
