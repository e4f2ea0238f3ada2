#include <gtest/gtest.h>

#include <string>

#include "Platform/Tls/Tls.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

const std::wstring kPin(64, L'7');

TEST(DescribeTls, SaysHowTheServerWasTrustedOrWhyItWasRefused) {
    const struct {
        const char* name;
        TlsPeer peer;
        const wchar_t* expected;
    } rows[] = {
        {"nothing happened", {}, L"no secure session"},
        {"trusted through a root",
         {L"TLSv1.3", L"CN=kestrin,O=Acme", L"CN=Acme Root", kPin, TlsTrust::Chain,
          TlsRefusal::None},
         L"TLSv1.3; subject \"CN=kestrin,O=Acme\"; issuer \"CN=Acme Root\"; trusted through a "
         L"root of this machine; server key pin 7777777777777777777777777777777777777777777777777"
         L"777777777777777"},
        {"trusted by its pin",
         {L"TLSv1.2", L"CN=own", L"CN=own", kPin, TlsTrust::Pin, TlsRefusal::None},
         L"TLSv1.2; subject \"CN=own\"; issuer \"CN=own\"; trusted by its key pin; server key pin "
         L"7777777777777777777777777777777777777777777777777777777777777777"},
        {"wrong name",
         {L"", L"CN=other", L"CN=Acme Root", kPin, TlsTrust::None, TlsRefusal::Name},
         L"certificate refused: not valid for the server name; subject \"CN=other\"; issuer "
         L"\"CN=Acme Root\"; server key pin "
         L"7777777777777777777777777777777777777777777777777777777777777777"},
        {"untrusted root, no key read",
         {L"", L"CN=kestrin", L"CN=Nobody", L"", TlsTrust::None, TlsRefusal::UntrustedRoot},
         L"certificate refused: no chain to a root this machine trusts; subject \"CN=kestrin\"; "
         L"issuer \"CN=Nobody\""},
        {"expired, nothing read",
         {L"", L"", L"", L"", TlsTrust::None, TlsRefusal::Expired},
         L"certificate refused: expired or not yet valid"},
        {"wrong pin",
         {L"", L"CN=a", L"CN=b", kPin, TlsTrust::None, TlsRefusal::Pin},
         L"certificate refused: the key matches no pin of ServerTlsKey; subject \"CN=a\"; issuer "
         L"\"CN=b\"; server key pin "
         L"7777777777777777777777777777777777777777777777777777777777777777"},
        {"other fault",
         {L"", L"", L"", L"", TlsTrust::None, TlsRefusal::Other},
         L"certificate refused: refused by the system's check"},
        {"a version without a check yet",
         {L"TLSv1.3", L"", L"", L"", TlsTrust::None, TlsRefusal::None},
         L"TLSv1.3"},
        // A certificate's names are the server's to choose: no line break or escape gets through.
        {"control characters in names",
         {L"TLSv1.3", L"CN=a\r\nconnect: ok", L"CN=\x1b[2Jb\x85", L"", TlsTrust::Chain,
          TlsRefusal::None},
         L"TLSv1.3; subject \"CN=a??connect: ok\"; issuer \"CN=?[2Jb?\"; trusted through a root "
         L"of this machine"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DescribeTls(row.peer), row.expected) << row.name;
        EXPECT_EQ(HasTls(row.peer),
                  !row.peer.Version.empty() || row.peer.Refusal != TlsRefusal::None)
            << row.name;
    }
}

TEST(TlsSettings, AreCheckedBeforeAnyConnection) {
    const struct {
        const char* name;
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
    };
    for (const auto& row : rows) {
        if (row.usable) {
            EXPECT_NO_THROW(CheckTlsSettings(row.settings)) << row.name;
        } else {
            EXPECT_THROW(CheckTlsSettings(row.settings), TlsError) << row.name;
        }
        EXPECT_EQ(TlsKeyPinsWellFormed(row.settings.KeyPins),
                  row.usable || row.settings.KeyPins.empty())
            << row.name;
    }
}

}  // namespace
}  // namespace kestrin
