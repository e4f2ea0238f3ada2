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

namespace kestrin {
namespace {

namespace servers = test::servers::web;

const std::filesystem::path kState = KESTRIN_WEB_STATE;
constexpr const wchar_t* kSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const wchar_t* kConnectionsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// One value of HKCU, kept as it was and put back when the test ends.
class SavedValue {
  public:
    SavedValue(const wchar_t* key, const wchar_t* name) : key_(key), name_(name) {
        DWORD type = 0;
        DWORD size = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type, nullptr, &size) ==
            ERROR_SUCCESS) {
            bytes_.emplace(size, '\0');
            (void)RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type, bytes_->data(),
                               &size);
            type_ = type;
        }
    }
    ~SavedValue() {
        if (bytes_) {
            (void)RegSetKeyValueW(HKEY_CURRENT_USER, key_, name_, type_, bytes_->data(),
                                  static_cast<DWORD>(bytes_->size()));
        } else {
            (void)RegDeleteKeyValueW(HKEY_CURRENT_USER, key_, name_);
        }
    }
    SavedValue(const SavedValue&) = delete;
    SavedValue& operator=(const SavedValue&) = delete;

  private:
    const wchar_t* key_;
    const wchar_t* name_;
    std::optional<std::string> bytes_;
    DWORD type_ = REG_BINARY;
};

void SetValue(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, name, type, data, size), ERROR_SUCCESS);
}

void SetText(const wchar_t* key, const wchar_t* name, const std::wstring& text) {
    SetValue(key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
}

void AppendWord(std::string& blob, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        blob += static_cast<char>((word >> (8 * i)) & 0xFF);
    }
}

// The user's settings: a fixed proxy `proxy` with the bypass list `bypass`, in both forms the
// system keeps (the connection's settings and the older values beside them).
void UseFixedProxy(const std::string& proxy, const std::string& bypass) {
    std::string blob;
    AppendWord(blob, 0x46);  // the form of the settings
    AppendWord(blob, 1);     // a counter of changes
    AppendWord(blob, 0x3);   // direct, and through a proxy
    AppendWord(blob, static_cast<std::uint32_t>(proxy.size()));
    blob += proxy;
    AppendWord(blob, static_cast<std::uint32_t>(bypass.size()));
    blob += bypass;
    AppendWord(blob, 0);  // no configuration script
    blob += std::string(32, '\0');
    SetValue(kConnectionsKey, L"DefaultConnectionSettings", REG_BINARY, blob.data(),
             static_cast<DWORD>(blob.size()));
    const DWORD enable = 1;
    SetValue(kSettingsKey, L"ProxyEnable", REG_DWORD, &enable, sizeof enable);
    SetText(kSettingsKey, L"ProxyServer", Utf8ToWide(proxy));
    SetText(kSettingsKey, L"ProxyOverride", Utf8ToWide(bypass));
}

class UserProxy : public testing::Test {
  protected:
    SavedValue connection_{kConnectionsKey, L"DefaultConnectionSettings"};
    SavedValue enable_{kSettingsKey, L"ProxyEnable"};
    SavedValue server_{kSettingsKey, L"ProxyServer"};
    SavedValue override_{kSettingsKey, L"ProxyOverride"};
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
}

}  // namespace
}  // namespace kestrin
