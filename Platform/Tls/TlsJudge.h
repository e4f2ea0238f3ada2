#pragma once

// The one rule that decides whether a server's certificate is accepted. Portable: each backend
// reports what the system found out about the certificate (TlsServerFacts) once its handshake is
// done and before anything is sent through the session, and this decides.
#include <string>

#include "Platform/Tls/Tls.h"

namespace kestrin {

// What the system's own check says of the certificate's chain, the server name aside.
enum class TlsChainStatus {
    Trusted,  // ends at a root the machine trusts, every certificate valid now and for a server
    UntrustedRoot,  // ends at no trusted root (or could not be completed)
    Expired,        // a certificate of the chain is outside its validity period
    Other,          // any other fault (wrong usage, bad signature, the chain not built at all)
};

// What a backend found out about the server's certificate.
struct TlsServerFacts {
    bool HasCertificate = false;  // the server sent a certificate
    TlsChainStatus Chain = TlsChainStatus::Other;
    bool NameMatches = false;  // the system found the certificate valid for the server name
    std::wstring KeyPin;       // the pin of its key (see TlsPeer::KeyPin); empty when unread
};

// How the server was trusted, or why it was refused (exactly one of the two is not None).
struct TlsVerdict {
    TlsTrust Trust = TlsTrust::None;
    TlsRefusal Refusal = TlsRefusal::None;
};

// The rule: with pins (`keyPins` not empty) the key must match one of them and nothing else
// counts; without, the server must have sent a certificate whose chain is trusted and that is
// valid for the server name. A chain's fault is named before a wrong name.
[[nodiscard]] TlsVerdict JudgeServer(const TlsServerFacts& facts, std::wstring_view keyPins);

// Judges `facts` under `settings` into `peer` (its Trust or Refusal) and raises TlsError with the
// reason when the server is refused. Both backends call this and nothing else to decide.
void AdmitServer(const TlsServerFacts& facts, const TlsSettings& settings, TlsPeer& peer);

}  // namespace kestrin
