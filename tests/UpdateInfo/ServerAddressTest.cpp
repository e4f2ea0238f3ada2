#include "UpdateInfo/ServerAddress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "UpdateInfo/Settings.h"

namespace kestrin {
namespace {

// A complete set of settings but for ServerAddress.
Settings WithAddress(const std::wstring& address) {
    // The other required values are filled in so that a reported problem can come only from the
    // address; the malformed rows rely on this when they expect exactly one.
    Settings settings;
    settings.ServerAddress = address;
    settings.ServerUser = L"U";
    settings.ServerPassword = L"P";
    settings.ServerSite = L"kestrin";
    settings.UpdatePublisher = L"Kestrin Test Publisher";
    return settings;
}

TEST(ServerAddress, ReadsEveryFormAndListsInTheOrderWritten) {
    // The longest name is 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, which is still accepted.
    const struct {
        std::wstring setting;
        std::vector<std::string> entries;  // an address as FormatIp writes it, or "name:" + name
    } cases[] = {
        {L"192.0.2.7", {"192.0.2.7"}},
        {L"update.example.com", {"name:update.example.com"}},
        {L"update.example.com.", {"name:update.example.com."}},
        {L"xn--bcher-kva.example", {"name:xn--bcher-kva.example"}},
        {L"::1", {"::1"}},
        {L"2001:DB8::5", {"2001:db8::5"}},
        {L"[::1]", {"::1"}},
        {L" a.example ,192.0.2.7,[2001:db8::5] , ::1 ",
         {"name:a.example", "192.0.2.7", "2001:db8::5", "::1"}},
        {L"192.0.2.7,192.0.2.7", {"192.0.2.7", "192.0.2.7"}},  // the walk tries it once
        {std::wstring(63, L'a') + L"." + std::wstring(63, L'b') + L"." + std::wstring(63, L'c') +
             L"." + std::wstring(61, L'd'),
         {"name:" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
          "." + std::string(61, 'd')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.setting));
        const ServerAddressReading reading = ReadServerAddress(c.setting);
        EXPECT_EQ(reading.Problem, L"");
        std::vector<std::string> entries;
        for (const ServerEntry& entry : reading.Entries) {
            // An entry without an Address is a name still to be looked up. The prefix keeps such a
            // name from passing for an address of the same text.
            entries.push_back(entry.Address ? FormatIp(*entry.Address) : "name:" + entry.Name);
        }
        EXPECT_EQ(entries, c.entries);
        EXPECT_TRUE(SettingsProblems(WithAddress(c.setting)).empty());
    }
}

TEST(ServerAddress, ReportsEachMalformedFormAsASettingsProblem) {
    // 250 letters and ".com" make 254 characters, one too many. That row breaks the 63-character
    // limit of a label as well, yet its text has to name 253.
    const struct {
        std::wstring setting;
        const wchar_t* says;  // part of the problem's text
    } cases[] = {
        {L"a.example,,192.0.2.7", L"empty"},
        {L"a.example,", L"empty"},
        {L" , ", L"empty"},
        {L"update.example.com:21", L"port"},
        {L"192.0.2.7:21", L"port"},
        {L"[::1]:21", L"port"},
        {L"ftp://update.example.com", L"URL"},
        {L"ftp://192.0.2.7/", L"URL"},
        {std::wstring(250, L'a') + L".com", L"253"},
        {std::wstring(64, L'a') + L".example", L"63"},
        {L"up date.example", L"letters, digits"},
        {L"update_server.example", L"letters, digits"},
        {L"upd\u00e4te.example", L"letters, digits"},
        {L"-update.example", L"hyphen"},
        {L"update..example", L"empty label"},
        {L"1.2.3.256", L"dotted decimal"},
        {L"1.2.3", L"dotted decimal"},
        {L"[::1", L"\"]\""},
        {L"[192.0.2.7]", L"IPv6"},
        {L"1:2:3", L"IPv6"},
        {L"fe80::1%eth0", L"IPv6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.setting));
        const ServerAddressReading reading = ReadServerAddress(c.setting);
        EXPECT_NE(reading.Problem.find(c.says), std::wstring::npos) << WideToUtf8(reading.Problem);
        EXPECT_TRUE(reading.Entries.empty());
        const std::vector<std::wstring> problems = SettingsProblems(WithAddress(c.setting));
        // front() below needs an element, so a wrong count ends the test here.
        ASSERT_EQ(problems.size(), 1U);
        EXPECT_EQ(problems.front(), reading.Problem);
    }
}

// A list a run could never use is refused whole, at its 33rd entry already, so that a setting
// cannot start thousands of look-ups; 32 is still read.
TEST(ServerAddress, HoldsAtMostThirtyTwoEntries) {
    const auto list = [](std::size_t count) {
        std::wstring setting;
        for (std::size_t i = 0; i < count; ++i) {
            setting +=
                (i == 0 ? L"" : L",") + std::wstring(L"s") + std::to_wstring(i) + L".example";
        }
        return setting;
    };
    EXPECT_EQ(ReadServerAddress(list(kMaxServerEntries)).Problem, L"");
    EXPECT_EQ(ReadServerAddress(list(kMaxServerEntries)).Entries.size(), kMaxServerEntries);
    for (const std::size_t count : {kMaxServerEntries + 1, std::size_t{4000}}) {
        const ServerAddressReading reading = ReadServerAddress(list(count));
        EXPECT_TRUE(reading.Entries.empty());
        EXPECT_EQ(reading.Problem, L"ServerAddress holds " + std::to_wstring(count) +
                                       L" entries; at most 32 may be given");
        EXPECT_EQ(SettingsProblems(WithAddress(list(count))),
                  std::vector<std::wstring>{reading.Problem});
    }
}

// An account written into the address is a settings problem that names the entry by what follows
// its "@" only: neither the user nor the password (commas and "@" in it included) is ever shown.
TEST(ServerAddress, AnAccountInTheAddressIsAProblemThatNeverShowsIt) {
    const struct {
        std::wstring setting;
        std::wstring shown;  // the entry as the problem names it
    } cases[] = {
        {L"ftp://kuser:Qz-9x77@update.example.com", L"...@update.example.com"},
        {L"https://kuser:Qz-9x77@update.example.com/", L"...@update.example.com/"},
        {L"kuser:Qz-9x77@192.0.2.7", L"...@192.0.2.7"},
        {L"192.0.2.1, kuser:Qz-9x77@update.example.com , 192.0.2.9", L"...@update.example.com"},
        {L"kuser:Qz,9x77@update.example.com", L"...@update.example.com"},
        {L"kuser:Qz@9x77@update.example.com", L"...@update.example.com"},
        {L"kuser:Qz-9x77@", L"...@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.setting));
        const ServerAddressReading reading = ReadServerAddress(c.setting);
        EXPECT_TRUE(reading.Entries.empty());
        EXPECT_EQ(reading.Problem,
                  L"ServerAddress entry \"" + c.shown +
                      L"\": a user name or password is not part of the address (what stands "
                      L"before \"@\" is not shown): write the host alone, the account in "
                      L"ServerUser and ServerPassword");
        for (const wchar_t* secret : {L"Qz", L"9x77", L"kuser"}) {
            EXPECT_EQ(reading.Problem.find(secret), std::wstring::npos);
            EXPECT_EQ(ShownServerAddress(c.setting).find(secret), std::wstring::npos);
        }
        EXPECT_EQ(SettingsProblems(WithAddress(c.setting)),
                  std::vector<std::wstring>{reading.Problem});
    }
    EXPECT_EQ(ShownServerAddress(L"a.example, 192.0.2.7"), L"a.example, 192.0.2.7");
}

}  // namespace
}  // namespace kestrin
