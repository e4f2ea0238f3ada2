#include <string_view>

#include "Platform/Os/KeyPin.h"
#include "Platform/Tls/Tls.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

bool IsControl(wchar_t c) noexcept {
    return c < L' ' || c == 0x7F || (c >= 0x80 && c < 0xA0);
}

// A certificate's names come from the server: each is shown as one line (SingleLine), so that no
// name can break, forge or reorder a line of the output.
std::wstring Quoted(std::wstring_view text) {
    return L"'" + SingleLine(std::wstring(text)) + L"'";
}

// What a wrong name was compared: the name sent and the certificate's own names.
std::wstring NameMismatch(const TlsPeer& peer) {
    std::wstring text = L" " + Quoted(peer.ServerName) + L" (ServerSite); the certificate is for ";
    if (peer.CertificateNames.empty()) {
        return text + L"no name";
    }
    for (std::size_t i = 0; i < peer.CertificateNames.size(); ++i) {
        text += (i == 0 ? L"" : L", ") + Quoted(peer.CertificateNames[i]);
    }
    return text;
}

const wchar_t* RefusalReason(TlsRefusal refusal) {
    switch (refusal) {
        case TlsRefusal::Name:
            return L"not valid for the server name";
        case TlsRefusal::UntrustedRoot:
            return L"no chain to a root this machine trusts";
        case TlsRefusal::Expired:
            return L"expired or not yet valid";
        case TlsRefusal::Pin:
            return L"the key matches no pin of ServerTlsKey";
        case TlsRefusal::Other:
        case TlsRefusal::None:
            break;
    }
    return L"refused by the system's check";
}

}  // namespace

bool TlsServerNameUsable(std::wstring_view name) noexcept {
    for (const wchar_t c : name) {
        if (IsControl(c)) {
            return false;
        }
    }
    return true;
}

bool TlsKeyPinsWellFormed(std::wstring_view pins) {
    // The pin rule's own reading of a setting: empty, or a list of well-formed pins.
    return PinsOf(pins).has_value();
}

void CheckTlsSettings(const TlsSettings& settings) {
    // Without a pin the name is what ties the certificate to this server: an empty name would
    // let any certificate of a trusted authority through.
    if (settings.KeyPins.empty() && settings.ServerName.empty()) {
        throw TlsError(L"No server name to check the certificate against", TlsRefusal::None);
    }
    // The name is sent to the server and shown to people: a NUL would cut it short for the
    // system's check, and a line break could forge a line of the output.
    if (!TlsServerNameUsable(settings.ServerName)) {
        throw TlsError(L"The server name holds a control character", TlsRefusal::None);
    }
    if (!TlsKeyPinsWellFormed(settings.KeyPins)) {
        throw TlsError(L"The server key pin setting is malformed", TlsRefusal::Pin);
    }
}

const wchar_t* TlsRefusalMessage(TlsRefusal refusal) noexcept {
    switch (refusal) {
        case TlsRefusal::Name:
            return L"The server's certificate is not valid for the server name";
        case TlsRefusal::UntrustedRoot:
            return L"The server's certificate does not chain to a trusted root";
        case TlsRefusal::Expired:
            return L"The server's certificate has expired or is not yet valid";
        case TlsRefusal::Pin:
            return L"The server's key matches none of the pins";
        case TlsRefusal::Other:
            return L"The server's certificate was refused";
        case TlsRefusal::None:
            break;
    }
    return L"The secure handshake failed";
}

std::wstring TlsHandshakeFailure(std::wstring_view detail, std::wstring_view serverName) {
    std::wstring text(detail);
    if (serverName.empty()) {
        return text + L"; sent no server name";
    }
    return text + L"; sent ServerSite " + Quoted(serverName) + L" as the server name";
}

bool HasTls(const TlsPeer& peer) noexcept {
    return !peer.Version.empty() || peer.Refusal != TlsRefusal::None;
}

std::wstring DescribeTls(const TlsPeer& peer) {
    std::wstring text;
    if (peer.Refusal != TlsRefusal::None) {
        text = L"certificate refused: " + std::wstring(RefusalReason(peer.Refusal));
        if (peer.Refusal == TlsRefusal::Name) {
            text += NameMismatch(peer);
        }
    } else if (peer.Trust == TlsTrust::None) {
        return peer.Version.empty() ? L"no secure session" : SingleLine(peer.Version);
    } else {
        text = SingleLine(peer.Version);
    }
    if (!peer.Subject.empty() || !peer.Issuer.empty()) {
        text += L"; subject \"" + SingleLine(peer.Subject) + L"\"; issuer \"" +
                SingleLine(peer.Issuer) + L"\"";
    }
    if (peer.Refusal == TlsRefusal::None) {
        text += peer.Trust == TlsTrust::Pin ? L"; trusted by its key pin"
                                            : L"; trusted through a root of this machine";
    }
    if (!peer.KeyPin.empty()) {
        text += L"; server key pin " + SingleLine(peer.KeyPin);
    }
    return text;
}

}  // namespace kestrin
