// The real Update.exe under Wine with ServerTls=required, against the servers of
// tests/servers/tls-servers (ProFTPD, vsftpd, pure-ftpd and pyftpdlib with TLS required, serving
// the signed test program to the user U; those that carry a download do not require session
// reuse, which Wine's Schannel never does). Each row: the update program is handed over, or the run
// shows its text, starts nothing and leaves no update program behind; a refused server never hears
// the user.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "tests/support/RealProgram.h"
#include "tests/e2e/UpdateWatcher.h"
#include "tests/support/TestServers.h"
#include "tests/support/TestSigning.h"

namespace kestrin::test {
namespace {

namespace servers = test::servers::tls;  // the address table, tests/servers/addresses

namespace fs = std::filesystem;
using std::chrono::milliseconds;

fs::path TlsServers() {
    return BuildFolder() / L"tls-servers";
}

struct TlsRow {
    const char* name;
    const char* server;
    const char* tls;      // ServerTls
    const char* pinStem;  // ServerTlsKey: the pin of this certificate of tls-servers, or none
    const wchar_t* text;  // the status text shown; nullptr: handed over
};

void PrintTo(const TlsRow& row, std::ostream* out) {
    *out << row.name;
}

const TlsRow kRows[] = {
    {"ProftpdHandsOver", servers::kProftpdNoReuse, "required", "", nullptr},
    {"VsftpdHandsOver", servers::kVsftpdNoReuse, "required", "", nullptr},
    // Servers whose 150 names no size and whose data connections Wine's Schannel sees end
    // without the server's close: the size comes from SIZE.
    {"PureFtpdHandsOver", servers::kPureFtpd, "required", "", nullptr},
    {"PyftpdlibHandsOver", servers::kPyftpdlib, "required", "", nullptr},
    {"PinnedKeyHandsOver", servers::kProftpdNoReuse, "required", "server", nullptr},
    {"PlainAsBefore", servers::kPlainSessions, "off", "", nullptr},
    {"WrongName", servers::kWrongName, "required", "", kCannotConnect},
    {"UntrustedRoot", servers::kUntrusted, "required", "", kCannotConnect},
    {"Expired", servers::kExpired, "required", "", kCannotConnect},
    {"WrongPin", servers::kProftpdNoReuse, "required", "own", kCannotConnect},
    {"ServerWithoutTls", servers::kWithoutTls, "required", "", kCannotConnect},
    {"MalformedServerTls", servers::kProftpdNoReuse, "yes", "", kCannotConnect},
    // The secure data connection cut half way, without TLS's close, then 226.
    {"CutTransfer", servers::kCutHalf, "required", "", kMissing},
};

class UpdateTlsTest : public ::testing::TestWithParam<TlsRow> {
  protected:
    void SetUp() override { folder_.emplace(L"tls-" + Utf8ToWide(GetParam().name)); }
    std::optional<ProgramFolder> folder_;
};

TEST_P(UpdateTlsTest, HandsOverOnlyThroughATrustedSecureConnection) {
    const TlsRow& row = GetParam();
    const fs::path folder = folder_->Path();
    WriteAll(folder / L"Update.ini",
             "\xEF\xBB\xBF[Settings]\r\nServerAddress=" + std::string(row.server) +
                 "\r\nServerUser=" + servers::kUser + "\r\nServerPassword=" + servers::kPassword +
                 "\r\nServerSite=" + servers::kSite + "\r\nUpdatePublisher=" + kTestPublisher +
                 "\r\nServerTls=" + row.tls +
                 "\r\nServerTlsKey=" + (*row.pinStem ? TlsPinOf(row.pinStem) : "") + "\r\n");
    const fs::path log = TlsServers() / L"logs" / (Utf8ToWide(row.server) + L".log");
    const std::size_t logged = ReadAll(log).size();

    const milliseconds limit(90000);
    const RunReport report = RunUpdateIn(folder, folder_->RecordFile(), limit);
    ASSERT_EQ(NotRunToTheEnd(report, limit), "");
    EXPECT_EQ(report.exitCode, 0u);
    if (row.text == nullptr) {
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading}));
        EXPECT_TRUE(folder_->WaitForRecord(milliseconds(15000)))
            << "the update program was not started";
        EXPECT_EQ(ReadAll(folder / L"UpdateContractor.exe"),
                  ReadAll(BuildFolder() / L"signing" / L"signed.exe"));
        return;
    }
    EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading, row.text}));
    EXPECT_FALSE(folder_->WaitForRecord(milliseconds(300))) << "a program was started";
    EXPECT_FALSE(fs::exists(folder / L"UpdateContractor.exe"));
    if (row.text == kCannotConnect) {
        const std::string heard = ReadAll(log).substr(std::min(logged, ReadAll(log).size()));
        EXPECT_EQ(heard.find("USER"), std::string::npos) << heard;
        EXPECT_EQ(heard.find("PASS"), std::string::npos) << heard;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdateTlsTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<TlsRow>& param) {
                             return param.param.name;
                         });

}  // namespace
}  // namespace kestrin::test
