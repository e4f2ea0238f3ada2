// Web folders among the ServerAddress entries, and the ServerProxy setting, as the settings check
// and the walk read them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "UpdateInfo/ServerAddress.h"
#include "UpdateInfo/SourceUrl.h"
#include "UpdateInfo/Settings.h"

namespace kestrin {
namespace {

TEST(SourceUrl, AFolderOnAWebServer) {
    const struct {
        const wchar_t* entry;
        const char* url;  // HttpsUrl::Text of the folder
    } cases[] = {
        {L"https://updates.example.com/kestrin/", "https://updates.example.com/kestrin/"},
        {L"https://updates.example.com/kestrin", "https://updates.example.com/kestrin/"},
        {L"https://updates.example.com", "https://updates.example.com/"},
        {L"HTTPS://CDN.Example.net:8443/a/b", "https://cdn.example.net:8443/a/b/"},
        {L"https://192.0.2.7/u/", "https://192.0.2.7/u/"},
        {L"https://[2001:db8::5]:444/u/", "https://[2001:db8::5]:444/u/"},
    };
    for (const auto& c : cases) {
        const SourceUrlReading reading = ReadSourceUrl(c.entry);
        EXPECT_EQ(reading.Problem, L"") << WideToUtf8(c.entry);
        ASSERT_TRUE(reading.Folder) << WideToUtf8(c.entry);
        EXPECT_EQ(reading.Folder->Text(), c.url);
    }
}

TEST(SourceUrl, SettingsProblemsThatNeverShowTheCredentials) {
    const struct {
        const wchar_t* entry;
        const wchar_t* says;
    } cases[] = {
        {L"http://updates.example.com/kestrin/", L"not secured"},
        {L"ftp://updates.example.com/", L"https://"},
        {L"https://deployer:s3cret@updates.example.com/", L"ServerUser"},
        {L"https://deployer@updates.example.com/", L"ServerUser"},
        {L"https://updates.example.com/a/?v=2", L"query"},
        {L"https://updates.example.com:0/", L"port"},
        {L"https://upd\u00e4tes.example.com/", L"beyond ASCII"},
        {L"https:///kestrin/", L"host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.entry));
        const SourceUrlReading reading = ReadSourceUrl(c.entry);
        EXPECT_FALSE(reading.Folder);
        EXPECT_NE(reading.Problem.find(c.says), std::wstring::npos) << WideToUtf8(reading.Problem);
        // Through ServerAddress, the entry named in the problem shows nothing before "@" (an
        // account in the setting is its problem before any other).
        const ServerAddressReading list = ReadServerAddress(std::wstring(L"192.0.2.1, ") + c.entry);
        EXPECT_TRUE(list.Entries.empty());
        if (std::wstring_view(c.entry).find(L'@') == std::wstring_view::npos) {
            EXPECT_NE(list.Problem.find(reading.Problem), std::wstring::npos);
        } else {
            EXPECT_NE(list.Problem.find(L"ServerUser and ServerPassword"), std::wstring::npos);
        }
        EXPECT_EQ(list.Problem.find(L"s3cret"), std::wstring::npos);
        EXPECT_EQ(list.Problem.find(L"deployer"), std::wstring::npos);
    }
}

TEST(SourceUrl, WebAndFtpEntriesMixInTheOrderWritten) {
    const ServerAddressReading reading =
        ReadServerAddress(L"https://cdn.example.net/k, 192.0.2.7 , ftp.example.com");
    EXPECT_EQ(reading.Problem, L"");
    ASSERT_EQ(reading.Entries.size(), 3u);
    ASSERT_TRUE(reading.Entries[0].Url);
    EXPECT_EQ(reading.Entries[0].Url->Text(), "https://cdn.example.net/k/");
    EXPECT_TRUE(reading.Entries[0].Name.empty());
    EXPECT_FALSE(reading.Entries[0].Address);
    EXPECT_TRUE(reading.Entries[1].Address);
    EXPECT_FALSE(reading.Entries[1].Url);
    EXPECT_EQ(reading.Entries[2].Name, "ftp.example.com");
}

TEST(ServerProxy, EachForm) {
    EXPECT_EQ(ReadServerProxy(L"").Choice, ProxyChoice::System);
    EXPECT_EQ(ReadServerProxy(L"  ").Choice, ProxyChoice::System);
    EXPECT_EQ(ReadServerProxy(L"None").Choice, ProxyChoice::None);
    const ServerProxyReading named = ReadServerProxy(L" proxy.corp.example:3128 ");
    EXPECT_EQ(named.Problem, L"");
    EXPECT_EQ(named.Choice, ProxyChoice::Named);
    EXPECT_EQ(named.Proxy.Text(), "proxy.corp.example:3128");
    EXPECT_EQ(ReadServerProxy(L"10.0.0.1:8080").Proxy.Text(), "10.0.0.1:8080");
    const ServerProxyReading v6 = ReadServerProxy(L"[fd00::1]:3128");
    EXPECT_TRUE(v6.Proxy.HostIsIpv6);
    EXPECT_EQ(v6.Proxy.Text(), "[fd00::1]:3128");
}

TEST(ServerProxy, AnythingElseIsASettingsProblem) {
    for (const wchar_t* setting :
         {L"proxy.corp.example", L"[fd00::1]", L"http://proxy:3128", L"user:pw@proxy:3128",
          L"proxy:0", L"proxy:99999", L"proxy:", L"pro xy:3128", L"auto", L"proxy:3128/"}) {
        const ServerProxyReading reading = ReadServerProxy(setting);
        EXPECT_NE(reading.Problem, L"") << WideToUtf8(setting);
        EXPECT_NE(reading.Problem.find(L"ServerProxy"), std::wstring::npos);
        EXPECT_EQ(reading.Problem.find(L"pw"), std::wstring::npos);
    }
}

// Web folders need no FTP login or site, and are always secured, so the server key pins apply to
// them without ServerTls; a mixed list still needs what its FTP entries need.
TEST(SourceSettings, WhatAListOfWebFoldersNeeds) {
    Settings web;
    web.ServerAddress = L"https://cdn.example.net/kestrin/";
    web.UpdatePublisher = L"Kestrin Software";
    web.ServerTlsKey = std::wstring(64, L'a');
    EXPECT_EQ(SettingsProblems(web), std::vector<std::wstring>{});

    Settings mixed = web;
    mixed.ServerAddress += L", 192.0.2.7";
    const std::vector<std::wstring> problems = SettingsProblems(mixed);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0], L"missing or empty: ServerUser, ServerPassword, ServerSite");
    EXPECT_NE(problems[1].find(L"ServerTls is not"), std::wstring::npos);

    Settings colon = web;
    colon.ServerUser = L"domain:user";
    ASSERT_EQ(SettingsProblems(colon).size(), 1u);
    EXPECT_NE(SettingsProblems(colon)[0].find(L"ServerUser"), std::wstring::npos);

    web.ServerProxy = L"proxy.corp.example";
    ASSERT_EQ(SettingsProblems(web).size(), 1u);
    EXPECT_NE(SettingsProblems(web)[0].find(L"ServerProxy"), std::wstring::npos);
}

}  // namespace
}  // namespace kestrin
