#include "Platform/Tls/TlsJudge.h"

#include "Platform/Os/KeyPin.h"

namespace kestrin {

TlsVerdict JudgeServer(const TlsServerFacts& facts, std::wstring_view keyPins) {
    if (!keyPins.empty()) {
        // A pinned key is the whole check: a server with its own certificate has no chain to a
        // trusted root, and its name is what the deployer pinned it for. An unread key matches
        // no pin.
        if (facts.HasCertificate && !facts.KeyPin.empty() &&
            KeyMatchesPins(keyPins, facts.KeyPin)) {
            return {TlsTrust::Pin, TlsRefusal::None};
        }
        return {TlsTrust::None, TlsRefusal::Pin};
    }
    if (!facts.HasCertificate) {
        return {TlsTrust::None, TlsRefusal::Other};
    }
    switch (facts.Chain) {
        case TlsChainStatus::Trusted:
            break;
        case TlsChainStatus::Expired:
            return {TlsTrust::None, TlsRefusal::Expired};
        case TlsChainStatus::UntrustedRoot:
            return {TlsTrust::None, TlsRefusal::UntrustedRoot};
        case TlsChainStatus::Other:
            return {TlsTrust::None, TlsRefusal::Other};
    }
    // Without a pin the name is what ties a trusted certificate to this server.
    if (!facts.NameMatches) {
        return {TlsTrust::None, TlsRefusal::Name};
    }
    return {TlsTrust::Chain, TlsRefusal::None};
}

void AdmitServer(const TlsServerFacts& facts, const TlsSettings& settings, TlsPeer& peer) {
    const TlsVerdict verdict = JudgeServer(facts, settings.KeyPins);
    peer.Trust = verdict.Trust;
    peer.Refusal = verdict.Refusal;
    if (verdict.Refusal != TlsRefusal::None) {
        throw TlsError(TlsRefusalMessage(verdict.Refusal), verdict.Refusal);
    }
}

}  // namespace kestrin
