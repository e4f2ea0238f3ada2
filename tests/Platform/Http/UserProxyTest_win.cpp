// The proxy of the user's Internet settings, written into the Wine prefix's registry as the
// Internet settings dialog keeps it, found through WinHTTP and used for a download through the
// fixture's tinyproxy (tests/servers/web-servers).

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Http/HttpClient.h"
#include "Platform/Http/SystemProxy.h"
#include "StrLib/StrLib.h"
#include "tests/support/Files.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"
#include "tests/support/UserInternetSettings_win.h"

namespace kestrin {
namespace {

namespace servers = test::servers::web;

const std::filesystem::path kState = KESTRIN_WEB_STATE;
class UserProxy : public testing::Test {
  protected:
    SavedProxySettings saved_;
};

TEST_F(UserProxy, TheUsersFixedProxyCarriesTheDownload) {
    const std::string proxy = std::string(servers::kProxy) + ":3128";
    UseFixedProxy(proxy, "<local>;*.intranet.example");
    HttpClient client;
    client.Url =
        *ReadHttpsUrl(std::string("https://") + servers::kGood + "/files/UpdateContractor.exe").Url;
    const SystemProxy found = FindSystemProxy(client.Url, 5000);
    EXPECT_EQ(found.Source, ProxySource::UserSettings) << WideToUtf8(found.Note);
    ASSERT_TRUE(found.Proxy);
    EXPECT_EQ(found.Proxy->Text(), proxy);

    // Wine's check of a certificate's names knows no addresses: the server's key is pinned.
    client.KeyPins = Utf8ToWide(test::ReadPin(kState / "tls" / "server.pin"));
    client.Timeout = 5000;
    client.Proxy = found.Proxy;
    const ScratchFolder dir = test::NewScratchFolder(L"kestrin-web-");
    client.Fetch(dir.Path() / "UpdateContractor.exe");
    EXPECT_EQ(test::ReadAll(dir.Path() / "UpdateContractor.exe"),
              test::ReadAll(kState / "root" / "files" / "UpdateContractor.exe"));
    EXPECT_EQ(client.Hops()[0].Proxy, proxy);
}

TEST_F(UserProxy, AHostOnTheBypassListGoesDirect) {
    UseFixedProxy(std::string(servers::kProxy) + ":3128", "<local>;*.intranet.example");
    const SystemProxy found =
        FindSystemProxy(*ReadHttpsUrl("https://files.intranet.example/k/").Url, 5000);
    EXPECT_EQ(found.Source, ProxySource::Direct);
    EXPECT_FALSE(found.Proxy);
    // Said so by the user's settings, for the check's line.
    EXPECT_TRUE(found.Bypassed);
    EXPECT_EQ(found.DirectFrom, ProxySource::UserSettings);
    EXPECT_EQ(found.Note, L"");
}

}  // namespace
}  // namespace kestrin
