// The real Update.exe under Wine with web folders in ServerAddress, against the web servers and
// proxies of tests/servers/web-servers (nginx serving the signed test program under
// /files/signed/ and, with Basic authentication, /auth/signed/; tinyproxy) and, for the mixed
// list, an FTP server of run-servers. Each row: the update program is handed over, or the run
// shows its text, starts nothing and leaves no update program behind; where a row names a log,
// what the server or proxy heard.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "tests/support/UserInternetSettings_win.h"
#include "tests/e2e/UpdateWatcher.h"
#include "tests/support/RealProgram.h"
#include "tests/support/TestServers.h"

namespace kestrin::test {
namespace {

namespace web = test::servers::web;
namespace runfault = test::servers::runfault;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct HttpsRow {
    const char* name;
    std::string address;    // ServerAddress
    std::string proxy;      // ServerProxy
    std::string userProxy;  // the user's Internet settings: this fixed proxy; empty: as they are
    bool webAccount;        // the web set's user and password; otherwise the FTP fault server's
    bool pinned;            // ServerTlsKey: the pin of the web servers' certificate
    const wchar_t* text;    // the status text shown; nullptr: handed over
    const char* logOf;      // the web server or proxy whose log the row reads; nullptr: none
    const char* heard;      // what that log gains in the run; empty: nothing at all
};

void PrintTo(const HttpsRow& row, std::ostream* out) {
    *out << row.name;
}

std::string Https(const char* host, const char* path) {
    return std::string("https://") + host + path;
}

const HttpsRow kRows[] = {
    // Wine's SSL policy matches no IP address of a certificate's names, and the servers here are
    // reached by address: the rows that must get past the judge pin the servers' key (a pin
    // replaces the chain and the name).
    {"BasicAuthenticationHandsOver", Https(web::kWalkGood, "/auth/signed/"), "none", "", true, true,
     nullptr, nullptr, ""},
    // The certificate is refused before any byte of the request: nginx logs no request.
    {"UntrustedRootIsNoConnection", Https(web::kRunUntrusted, "/files/signed/"), "none", "", true,
     false, kCannotConnect, web::kRunUntrusted, ""},
    {"NotFoundIsMissing", Https(web::kWalkGood, "/files/no-such-folder/"), "none", "", true, true,
     kMissing, nullptr, ""},
    {"DeadWebFolderThenFtpHandsOver",
     Https(web::kWalkNobody, "/kestrin/") + ", " + runfault::kWebFarmServes, "none", "", false,
     false, nullptr, nullptr, ""},
    {"ProxyOfTheSettingHandsOver", Https(web::kWalkGood, "/auth/signed/"),
     std::string(web::kRunProxy) + ":3128", "", true, true, nullptr, web::kRunProxy,
     "CONNECT 127.0.11.7:443"},
    {"RefusedTunnelIsNoConnection", Https(web::kWalkGood, "/auth/signed/"),
     std::string(web::kRunProxyRefusing) + ":3128", "", true, true, kCannotConnect, nullptr, ""},
    // ServerProxy empty: the user's own proxy, from the Internet settings through WinHTTP.
    {"ProxyOfTheUsersSettingsHandsOver", Https(web::kWalkGood, "/auth/signed/"), "",
     std::string(web::kRunProxy) + ":3128", true, true, nullptr, web::kRunProxy,
     "CONNECT 127.0.11.7:443"},
};

class HttpsRunTest : public ::testing::TestWithParam<HttpsRow> {
  protected:
    void SetUp() override { folder_.emplace(L"https-" + Utf8ToWide(GetParam().name)); }

    std::optional<ProgramFolder> folder_;
};

TEST_P(HttpsRunTest, HandsOverFromAWebFolderOrShowsItsText) {
    const HttpsRow& row = GetParam();
    const fs::path folder = folder_->Path();
    const std::string user = row.webAccount ? web::kUser : runfault::kUser;
    const std::string password = row.webAccount ? web::kPassword : runfault::kPassword;
    const std::string pin =
        row.pinned ? ReadPin(BuildFolder() / L"web-servers" / L"tls" / L"server.pin") : "";
    WriteAll(folder / L"Update.ini",
             "\xEF\xBB\xBF[Settings]\r\nServerAddress=" + row.address + "\r\nServerUser=" + user +
                 "\r\nServerPassword=" + password + "\r\nServerSite=" + runfault::kSite +
                 "\r\nUpdatePublisher=" + kTestPublisher + "\r\nServerProxy=" + row.proxy +
                 "\r\nServerTlsKey=" + pin + "\r\n");
    const fs::path log = row.logOf == nullptr ? fs::path()
                                              : BuildFolder() / L"web-servers" / L"logs" /
                                                    (Utf8ToWide(row.logOf) + L".log");
    const std::size_t logged = log.empty() ? 0 : ReadAll(log).size();
    // The prefix's Internet settings as they were, whatever the row writes (the rows run one at
    // a time: nothing else reads them meanwhile).
    const SavedProxySettings saved;
    if (!row.userProxy.empty()) {
        UseFixedProxy(row.userProxy, "<local>");
    }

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
    } else {
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading, row.text}));
        EXPECT_FALSE(folder_->WaitForRecord(milliseconds(300))) << "a program was started";
        EXPECT_FALSE(fs::exists(folder / L"UpdateContractor.exe"));
    }
    if (!log.empty()) {
        const std::string all = ReadAll(log);
        const std::string heard = all.substr(std::min(logged, all.size()));
        if (*row.heard == '\0') {
            EXPECT_EQ(heard, "");
        } else {
            EXPECT_NE(heard.find(row.heard), std::string::npos) << heard;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsRunTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<HttpsRow>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace kestrin::test
