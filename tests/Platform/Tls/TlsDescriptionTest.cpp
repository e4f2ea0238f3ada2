/*
 * Checks how a TLS server is judged, how settings are refused before use, and how the outcome is
 * put into words. JudgeServer turns the facts about a certificate, together with the configured
 * pins, into a trust and a refusal. AdmitServer takes the same facts, records that result in a
 * TlsPeer and throws TlsError on a refusal; DescribeTls then makes one line of text from such a
 * peer. CheckTlsSettings stands before all this and rejects a bad name or pin list. The tests work
 * on values built in place, without a connection, and do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Tls/Tls.h"
#include "Platform/Tls/TlsJudge.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

// Sixty-four sevens, which the expected texts below spell out in full.
const std::wstring kPin(64, L'7');

TEST(DescribeTls, SaysHowTheServerWasTrustedOrWhyItWasRefused) {
    const struct {
        const char* name;
        // The initializers give, in order, version, subject, issuer, key pin, trust, refusal, the
        // server name sent and the names in the certificate.
        TlsPeer peer;
        const wchar_t* expected;
    } rows[] = {
        {"nothing happened", {}, L"no secure session"},
        {"trusted through a root",
         {L"TLSv1.3",
          L"CN=kestrin,O=Acme",
          L"CN=Acme Root",
          kPin,
          TlsTrust::Chain,
          TlsRefusal::None,
          L"",
          {}},
         L"TLSv1.3; subject \"CN=kestrin,O=Acme\"; issuer \"CN=Acme Root\"; trusted through a "
         L"root of this machine; server key pin 7777777777777777777777777777777777777777777777777"
         L"777777777777777"},
        {"trusted by its pin",
         {L"TLSv1.2", L"CN=own", L"CN=own", kPin, TlsTrust::Pin, TlsRefusal::None, L"", {}},
         L"TLSv1.2; subject \"CN=own\"; issuer \"CN=own\"; trusted by its key pin; server key pin "
         L"7777777777777777777777777777777777777777777777777777777777777777"},
        {"wrong name",
         {L"",
          L"CN=other",
          L"CN=Acme Root",
          kPin,
          TlsTrust::None,
          TlsRefusal::Name,
          L"kestrin",
          {L"other"}},
         L"certificate refused: not valid for the server name 'kestrin' (ServerSite); the "
         L"certificate is for 'other'; subject \"CN=other\"; issuer "
         L"\"CN=Acme Root\"; server key pin "
         L"7777777777777777777777777777777777777777777777777777777777777777"},
        {"untrusted root, no key read",
         {L"",
          L"CN=kestrin",
          L"CN=Nobody",
          L"",
          TlsTrust::None,
          TlsRefusal::UntrustedRoot,
          L"",
          {}},
         L"certificate refused: no chain to a root this machine trusts; subject \"CN=kestrin\"; "
         L"issuer \"CN=Nobody\""},
        {"expired, nothing read",
         {L"", L"", L"", L"", TlsTrust::None, TlsRefusal::Expired, L"", {}},
         L"certificate refused: expired or not yet valid"},
        {"wrong pin",
         {L"", L"CN=a", L"CN=b", kPin, TlsTrust::None, TlsRefusal::Pin, L"", {}},
         L"certificate refused: the key matches no pin of ServerTlsKey; subject \"CN=a\"; issuer "
         L"\"CN=b\"; server key pin "
         L"7777777777777777777777777777777777777777777777777777777777777777"},
        {"other fault",
         {L"", L"", L"", L"", TlsTrust::None, TlsRefusal::Other, L"", {}},
         L"certificate refused: refused by the system's check"},
        {"a version without a check yet",
         {L"TLSv1.3", L"", L"", L"", TlsTrust::None, TlsRefusal::None, L"", {}},
         L"TLSv1.3"},
        // A certificate's names are the server's to choose: no line break or escape gets through.
        {"control characters in names",
         {L"TLSv1.3",
          L"CN=a\r\nconnect: ok",
          L"CN=\x1b[2Jb\x85",
          L"",
          TlsTrust::Chain,
          TlsRefusal::None,
          L"",
          {}},
         L"TLSv1.3; subject \"CN=a??connect: ok\"; issuer \"CN=?[2Jb?\"; trusted through a root "
         L"of this machine"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DescribeTls(row.peer), row.expected) << row.name;
        // A refusal counts as TLS even if no version was read: "expired, nothing read" has an
        // empty version and still expects true. Only the default peer, with neither, expects
        // false.
        EXPECT_EQ(HasTls(row.peer),
                  !row.peer.Version.empty() || row.peer.Refusal != TlsRefusal::None)
            << row.name;
    }
}

// Usable settings have a server name, a well-formed pin list or both, and neither part makes up
// for a fault in the other: a good name does not save a short pin, nor a good pin a name with a
// tab.
TEST(TlsSettings, AreCheckedBeforeAnyConnection) {
    const struct {
        const char* name;
        // The server name comes first, then the pin list. The row with the NUL passes the length
        // 20 (12 + 1 + 7) to the string's constructor, which would otherwise stop at the NUL and
        // leave an acceptable name.
        TlsSettings settings;
        bool usable;
    } rows[] = {
        {"a name", {L"kestrin", L""}, true},
        {"a pin", {L"", kPin}, true},
        {"a pin in capitals and a name", {L"kestrin", std::wstring(64, L'A')}, true},
        {"neither name nor pin", {L"", L""}, false},
        {"a short pin", {L"kestrin", L"abc"}, false},
        {"a pin with a foreign digit", {L"kestrin", std::wstring(63, L'a') + L"g"}, false},
        // A renewed server key: the old and the new pin, as UpdatePublisherKey takes them.
        {"two pins", {L"", kPin + L" , " + std::wstring(64, L'b')}, true},
        {"two pins, one malformed", {L"kestrin", kPin + L",abc"}, false},
        // The name is sent as it stands and compared by the system: a NUL would cut it short,
        // a line break would forge a line wherever it is shown. A pin does not excuse it.
        {"a name with a NUL", {std::wstring(L"evil.example\0kestrin", 20), L""}, false},
        {"a name with a line break", {L"kestrin\r\nconnect: ok", L""}, false},
        {"a name with a tab and a pin", {L"kes\ttrin", kPin}, false},
        {"a name with DEL", {L"kestrin\x7f", L""}, false},
        {"a name with a C1 control", {L"kestrin\x85", L""}, false},
        {"a name with letters beyond ASCII", {L"k\u00e9strin", L""}, true},
    };
    for (const auto& row : rows) {
        if (row.usable) {
            EXPECT_NO_THROW(CheckTlsSettings(row.settings)) << row.name;
        } else {
            EXPECT_THROW(CheckTlsSettings(row.settings), TlsError) << row.name;
        }
        // The expected value is derived from the row. Pins must be well formed if the settings are
        // usable, if there are no pins, or if the name is what is at fault. For "a short pin" none
        // of these holds, so false is expected; for "a name with a tab and a pin" the last one
        // does, so true. A row with both a bad name and bad pins would not fit this rule.
        EXPECT_EQ(TlsKeyPinsWellFormed(row.settings.KeyPins),
                  row.usable || row.settings.KeyPins.empty() ||
                      !TlsServerNameUsable(row.settings.ServerName))
            << row.name;
        if (!row.usable) {
            // The system's TLS is never set up for settings that cannot check a server.
            EXPECT_THROW(TlsContext{row.settings}, TlsError) << row.name;
        }
    }
}

// The one rule for a server's certificate, from the facts a backend reports.
TEST(JudgeServer, APinDecidesAloneOtherwiseTheChainThenTheName) {
    // Well formed but different from kPin, so a refusal with it is a mismatch of keys and not a
    // fault in the setting.
    const std::wstring otherPin(64, L'8');
    // The facts of a server that passes: a certificate is present, its chain is trusted, its name
    // matches and its key is kPin. The rows name just what they change.
    const TlsServerFacts good{true, TlsChainStatus::Trusted, true, kPin};
    // Works on a copy, so `good` stays intact for the following rows. The parameter is auto
    // because each lambda passed in has a type of its own.
    const auto with = [&](auto change) {
        TlsServerFacts facts = good;
        change(facts);
        return facts;
    };
    const struct {
        const char* name;
        TlsServerFacts facts;
        std::wstring pins;
        // Empty leaves the decision to chain and name. Otherwise the pins decide alone, and a
        // malformed list matches nothing.
        TlsTrust trust;
        // In each row exactly one of trust and refusal differs from None.
        TlsRefusal refusal;
    } rows[] = {
        {"trusted chain, right name", good, L"", TlsTrust::Chain, TlsRefusal::None},
        {"wrong name", with([](auto& f) { f.NameMatches = false; }), L"", TlsTrust::None,
         TlsRefusal::Name},
        {"untrusted root", with([](auto& f) { f.Chain = TlsChainStatus::UntrustedRoot; }), L"",
         TlsTrust::None, TlsRefusal::UntrustedRoot},
        {"expired", with([](auto& f) { f.Chain = TlsChainStatus::Expired; }), L"", TlsTrust::None,
         TlsRefusal::Expired},
        {"other chain fault", with([](auto& f) { f.Chain = TlsChainStatus::Other; }), L"",
         TlsTrust::None, TlsRefusal::Other},
        // The chain's fault is what the deployer must fix first, so it is named.
        {"untrusted root and wrong name", with([](auto& f) {
             f.Chain = TlsChainStatus::UntrustedRoot;
             f.NameMatches = false;
         }),
         L"", TlsTrust::None, TlsRefusal::UntrustedRoot},
        {"no certificate", TlsServerFacts{}, L"", TlsTrust::None, TlsRefusal::Other},
        {"no certificate but trusted facts", with([](auto& f) { f.HasCertificate = false; }), L"",
         TlsTrust::None, TlsRefusal::Other},
        // A pin replaces the chain and the name: the server's own certificate.
        {"pin matches an own certificate for another name", with([](auto& f) {
             f.Chain = TlsChainStatus::UntrustedRoot;
             f.NameMatches = false;
         }),
         kPin, TlsTrust::Pin, TlsRefusal::None},
        {"pin matches in capitals", good, std::wstring(64, L'7'), TlsTrust::Pin, TlsRefusal::None},
        {"second pin of two matches", good, otherPin + L", " + kPin, TlsTrust::Pin,
         TlsRefusal::None},
        // A pin is never passed by a good chain: the deployer pinned the key.
        {"pin differs, chain and name fine", good, otherPin, TlsTrust::None, TlsRefusal::Pin},
        {"pin set, key unread", with([](auto& f) { f.KeyPin.clear(); }), kPin, TlsTrust::None,
         TlsRefusal::Pin},
        {"pin set, no certificate", TlsServerFacts{false, TlsChainStatus::Trusted, true, kPin},
         kPin, TlsTrust::None, TlsRefusal::Pin},
        {"malformed pins", good, kPin + L",abc", TlsTrust::None, TlsRefusal::Pin},
    };
    for (const auto& row : rows) {
        // Whether pins are set is what decides first. A missing certificate shows it: without pins
        // the refusal is Other, with pins it is Pin, even when the facts carry a matching key.
        // Without pins the chain is looked at before the name, so a row with both faults reports
        // UntrustedRoot.
        const TlsVerdict verdict = JudgeServer(row.facts, row.pins);
        EXPECT_EQ(verdict.Trust, row.trust) << row.name;
        EXPECT_EQ(verdict.Refusal, row.refusal) << row.name;

        // A new peer for each row, so the trust and refusal checked at the end were written by
        // this call.
        TlsPeer peer;
        // The name is the same in all rows; whether it matches the certificate is already settled
        // in the facts as NameMatches.
        const TlsSettings settings{L"kestrin", row.pins};
        if (row.refusal == TlsRefusal::None) {
            EXPECT_NO_THROW(AdmitServer(row.facts, settings, peer)) << row.name;
        } else {
            // EXPECT_THROW would check the type alone; catching the error gives access to its
            // refusal and message.
            try {
                AdmitServer(row.facts, settings, peer);
                // Reached when AdmitServer returns although the row expects a refusal. The failure
                // is not fatal, so the checks of the peer below still run.
                ADD_FAILURE() << row.name << ": admitted";
            } catch (const TlsError& error) {
                EXPECT_EQ(error.Refusal(), row.refusal) << row.name;
                EXPECT_EQ(error.Message(), TlsRefusalMessage(row.refusal)) << row.name;
            }
        }
        // This holds after a throw as well: AdmitServer has to fill in the peer before it raises
        // the error, or the description of a refused server would lack the reason.
        EXPECT_EQ(peer.Trust, row.trust) << row.name;
        EXPECT_EQ(peer.Refusal, row.refusal) << row.name;
    }
}

TEST(DescribeTls, AWrongNameShowsTheNameSentAndTheCertificatesNames) {
    // The second certificate name ends in a line break, which must come out as '?' inside the
    // quotes. Names are quoted one by one and joined by a comma.
    TlsPeer peer{L"",
                 L"CN=other",
                 L"CN=Acme Root",
                 L"",
                 TlsTrust::None,
                 TlsRefusal::Name,
                 L"updates.example.com",
                 {L"other.example.com", L"*.other.example\n"}};
    EXPECT_EQ(DescribeTls(peer),
              L"certificate refused: not valid for the server name 'updates.example.com' "
              L"(ServerSite); the certificate is for 'other.example.com', '*.other.example?'; "
              L"subject \"CN=other\"; issuer \"CN=Acme Root\"");
    // An empty list gets the words "no name", so the sentence does not end in nothing.
    peer.CertificateNames.clear();
    EXPECT_EQ(DescribeTls(peer),
              L"certificate refused: not valid for the server name 'updates.example.com' "
              L"(ServerSite); the certificate is for no name; subject \"CN=other\"; issuer "
              L"\"CN=Acme Root\"");
    // Other refusals and accepted servers say nothing of names.
    peer.Refusal = TlsRefusal::UntrustedRoot;
    // The peer still holds the server name, so its absence from the text is due to the kind of
    // refusal.
    EXPECT_EQ(DescribeTls(peer).find(L"updates.example.com"), std::wstring::npos);
}

// The caller's text is kept at the front and the name is added after it. An empty name is stated
// as "sent no server name" rather than shown as empty quotes, and control characters in the name
// are replaced one for one.
TEST(TlsHandshakeFailure, NamesTheServerSiteSentAsTheServerName) {
    EXPECT_EQ(TlsHandshakeFailure(L"The secure handshake failed (status 0x80090304)",
                                  L"updates.example.com"),
              L"The secure handshake failed (status 0x80090304); sent ServerSite "
              L"'updates.example.com' as the server name");
    EXPECT_EQ(TlsHandshakeFailure(L"The secure handshake failed", L""),
              L"The secure handshake failed; sent no server name");
    EXPECT_EQ(TlsHandshakeFailure(L"x", L"a\r\nb"),
              L"x; sent ServerSite 'a??b' as the server name");
}

}  // namespace
}  // namespace kestrin
