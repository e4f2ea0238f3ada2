// The real Update.exe under Wine never goes back to an older update program: programs signed by
// the test publisher with version resources (tests/signing), each served by a ProFTPD of its own
// (run-servers), handed over or refused in one program folder, one run after another; and a server
// key pin without ServerTls, against a plain server that must never hear a login.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "tests/e2e/UpdateWatcher.h"
#include "tests/support/RealProgram.h"
#include "tests/support/TestServers.h"
#include "tests/support/TestSigning.h"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
namespace servers = test::servers;

constexpr milliseconds kLimit(60000);
constexpr char kRemembered[] = "UpdateContractor-Version.txt";

// Update.ini for the run set's server at `address`, with `more` lines added.
void WriteRunSettings(const ProgramFolder& folder, const std::string& address,
                      const std::string& more = "") {
    WriteAll(folder.Path() / L"Update.ini",
             "\xEF\xBB\xBF[Settings]\r\nServerAddress=" + address + "\r\nServerUser=" +
                 servers::run::kUser + "\r\nServerPassword=" + servers::run::kPassword +
                 "\r\nServerSite=" + servers::run::kSite + "\r\nUpdatePublisher=" + kTestPublisher +
                 "\r\n" + more);
}

struct Step {
    const char* name;
    const char* server;
    const char* served;      // the signing folder's file the server serves
    bool handsOver;          // else "Can not run the downloaded update program."
    const char* remembered;  // the remembered-version file after the run; nullptr: none
};

// Runs each step in `folder` and checks what the user saw and what was left.
void RunSteps(const ProgramFolder& folder, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::error_code ignored;
        fs::remove(folder.RecordFile(), ignored);
        WriteRunSettings(folder, step.server, "");
        const RunReport report = RunUpdateIn(folder.Path(), folder.RecordFile(), kLimit);
        ASSERT_EQ(NotRunToTheEnd(report, kLimit), "");
        EXPECT_EQ(report.exitCode, 0u);
        if (step.handsOver) {
            EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading}));
            EXPECT_TRUE(folder.WaitForRecord(milliseconds(15000)))
                << "the update program was not started";
            EXPECT_EQ(ReadAll(folder.Path() / L"UpdateContractor.exe"),
                      ReadAll(BuildFolder() / L"signing" / Utf8ToWide(step.served)));
        } else {
            EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading, kCannotRun}));
            EXPECT_FALSE(folder.WaitForRecord(milliseconds(300))) << "a program was started";
            EXPECT_FALSE(fs::exists(folder.Path() / L"UpdateContractor.exe"));
            EXPECT_FALSE(fs::exists(folder.Path() / L"UpdateContractor.exe.part"));
        }
        const fs::path remembered = folder.Path() / kRemembered;
        if (step.remembered == nullptr) {
            EXPECT_FALSE(fs::exists(remembered));
        } else {
            EXPECT_EQ(ReadAll(remembered), step.remembered);
        }
    }
}

TEST(VersionTest, AProgramFolderNeverGoesBackToAnOlderUpdateProgram) {
    const ProgramFolder folder(L"version-ratchet");
    RunSteps(
        folder,
        {
            {"2.0 hands over", servers::run::kVersion20, "version-2.0.exe", true, "2.0.0.0\r\n"},
            {"1.5 is refused", servers::run::kVersion15, "version-1.5.exe", false, "2.0.0.0\r\n"},
            {"2.0 again", servers::run::kVersion20, "version-2.0.exe", true, "2.0.0.0\r\n"},
            {"2.1 hands over", servers::run::kVersion21, "version-2.1.exe", true, "2.1.0.0\r\n"},
            {"9.0 of another publisher is refused", servers::run::kVersion90Other,
             "version-9.0-other.exe", false, "2.1.0.0\r\n"},
            {"2.1 still hands over", servers::run::kVersion21, "version-2.1.exe", true,
             "2.1.0.0\r\n"},
            {"2.0 is now refused", servers::run::kVersion20, "version-2.0.exe", false,
             "2.1.0.0\r\n"},
            {"another program of the publisher is refused", servers::run::kVersionOtherName,
             "version-other-name.exe", false, "2.1.0.0\r\n"},
            // A file without a version resource, once a version is remembered.
            {"no version resource is refused", servers::run::kSigned, "signed.exe", false,
             "2.1.0.0\r\n"},
        });
}

TEST(VersionTest, ANewInstallationHoldsToUpdateMinimumVersion) {
    const ProgramFolder folder(L"version-minimum");
    const struct {
        const char* server;
        const char* served;
        bool handsOver;
        const char* remembered;
    } steps[] = {
        {servers::run::kVersion15, "version-1.5.exe", false, nullptr},
        {servers::run::kVersion20, "version-2.0.exe", true, "2.0.0.0\r\n"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.served);
        WriteRunSettings(folder, step.server, "UpdateMinimumVersion=2.0\r\n");
        const RunReport report = RunUpdateIn(folder.Path(), folder.RecordFile(), kLimit);
        ASSERT_EQ(NotRunToTheEnd(report, kLimit), "");
        const std::vector<std::wstring> expected =
            step.handsOver ? std::vector<std::wstring>{kDownloading}
                           : std::vector<std::wstring>{kDownloading, kCannotRun};
        EXPECT_EQ(report.statusTexts, expected);
        EXPECT_EQ(folder.WaitForRecord(milliseconds(step.handsOver ? 15000 : 300)), step.handsOver);
        const fs::path remembered = folder.Path() / kRemembered;
        EXPECT_EQ(fs::exists(remembered), step.remembered != nullptr);
        if (step.remembered != nullptr) {
            EXPECT_EQ(ReadAll(remembered), step.remembered);
        }
    }
}

// Before any version is remembered, a signed file without a version resource hands over as it
// always did, and remembers nothing.
TEST(VersionTest, WithoutAFloorAFileWithoutAVersionStillHandsOver) {
    const ProgramFolder folder(L"version-none");
    RunSteps(folder,
             {{"signed.exe hands over", servers::run::kSigned, "signed.exe", true, nullptr}});
}

// ServerTlsKey with ServerTls missing or "off" means TLS required: a plain server hears no USER,
// so the password never goes in clear, and the run cannot connect.
TEST(VersionTest, AServerKeyPinWithoutServerTlsNeverLogsInInPlainFtp) {
    const ProgramFolder folder(L"pin-without-tls");
    const fs::path log = BuildFolder() / L"run-servers" / L"fault-logs" /
                         (Utf8ToWide(servers::runfault::kPinnedPlain) + L".log");
    for (const char* tls : {"", "ServerTls=off\r\n"}) {
        SCOPED_TRACE(tls);
        folder.WriteSettings(servers::runfault::kPinnedPlain);
        const std::string pin = TlsPinOf("server");
        ASSERT_EQ(pin.size(), 64u);
        WriteAll(folder.Path() / L"Update.ini",
                 ReadAll(folder.Path() / L"Update.ini") + "ServerTlsKey=" + pin + "\r\n" + tls);
        const std::size_t logged = ReadAll(log).size();
        const RunReport report = RunUpdateIn(folder.Path(), folder.RecordFile(), kLimit);
        ASSERT_EQ(NotRunToTheEnd(report, kLimit), "");
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading, kCannotConnect}));
        const std::string all = ReadAll(log);
        const std::string heard = all.substr(std::min(logged, all.size()));
        EXPECT_NE(heard.find("AUTH"), std::string::npos) << "the server heard nothing: " << heard;
        EXPECT_EQ(heard.find("USER"), std::string::npos) << heard;
        EXPECT_EQ(heard.find("PASS"), std::string::npos) << heard;
        EXPECT_FALSE(fs::exists(folder.Path() / L"UpdateContractor.exe"));
    }
}

}  // namespace
}  // namespace kestrin::test
