// The real Update.exe under Wine with web folders in ServerAddress, against the web servers and
// proxies of tests/servers/web-servers (nginx serving the signed test program under
// /files/signed/ and, with Basic authentication, /auth/signed/, with redirects to another address
// and to http://; the fault server's bodies and busy server; tinyproxy; the recorder of the bytes
// on the wire) and, for the mixed list, an FTP server of run-servers. Each row: the update
// program is handed over, or the run shows its text, starts nothing and leaves neither the update
// program nor its download behind; where a row names a log, what the server or proxy heard, which
// never holds the password or its Base64.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Http/Base64.h"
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

// How a row reads the log of its server or proxy: what the log gains during the run.
enum class Heard {
    Exactly,    // a web server's log (nginx, the fault server): these lines exactly; "": nothing
    Holds,      // a proxy's log: it holds this text
    OnTheWire,  // the recorder's bytes (<address>.wire): they hold this text
};

struct HttpsRow {
    const char* name;
    std::string address;    // ServerAddress
    std::string proxy;      // ServerProxy
    std::string userProxy;  // the user's Internet settings: this fixed proxy; empty: as they are
    bool webAccount;        // the web set's user and password; otherwise the FTP fault server's
    const char* pin;        // ServerTlsKey: the pin of the web servers' certificate tls/<pin>.pem
    const wchar_t* text;    // the status text shown; nullptr: handed over
    const char* logOf;      // the web server or proxy whose log the row reads; nullptr: none
    Heard match;
    const char* heard;
};

void PrintTo(const HttpsRow& row, std::ostream* out) {
    *out << row.name;
}

std::string Https(const char* host, const char* path) {
    return std::string("https://") + host + path;
}

std::string Proxy(const char* host) {
    return std::string(host) + ":3128";
}

// What the fault server logs of the one request of a row.
constexpr char kFaultGet[] = "GET /files/signed/UpdateContractor.exe auth=yes\n";

const HttpsRow kRows[] = {
    // Wine's SSL policy matches no IP address of a certificate's names, and the servers here are
    // reached by address: the rows that must get past the judge pin the servers' key (a pin
    // replaces the chain and the name).
    {"BasicAuthenticationHandsOver", Https(web::kWalkGood, "/auth/signed/"), "none", "", true,
     "server", nullptr, nullptr, Heard::Exactly, ""},
    // The certificate is refused before any byte of the request: nginx logs no request.
    {"UntrustedRootIsNoConnection", Https(web::kRunUntrusted, "/files/signed/"), "none", "", true,
     nullptr, kCannotConnect, web::kRunUntrusted, Heard::Exactly, ""},
    // A certificate signed by its own key: its pin lets the run in, and without the pin nothing
    // is asked for.
    {"PinnedOwnCertificateHandsOver", Https(web::kRunOwn, "/auth/signed/"), "none", "", true, "own",
     nullptr, web::kRunOwn, Heard::Exactly, "GET /auth/signed/UpdateContractor.exe 200 auth=yes\n"},
    {"OwnCertificateUnpinnedIsNoConnection", Https(web::kRunOwn, "/auth/signed/"), "none", "", true,
     nullptr, kCannotConnect, web::kRunOwn, Heard::Exactly, ""},
    {"NotFoundIsMissing", Https(web::kWalkGood, "/files/no-such-folder/"), "none", "", true,
     "server", kMissing, nullptr, Heard::Exactly, ""},
    // 503 with Retry-After: 8, longer than any pause of the busy rounds, to every request for 8 s,
    // then the file: the run asks again once, when the 8 s have passed.
    {"BusyThenServedHandsOverAfterItsRetryAfter", Https(web::kRunBusyAWhile, "/files/signed/"),
     "none", "", true, "server", nullptr, web::kRunBusyAWhile, Heard::Exactly,
     "GET /files/signed/UpdateContractor.exe auth=yes\n"
     "GET /files/signed/UpdateContractor.exe auth=yes\n"},
    // The other host of a redirect gets the request without the credentials.
    {"RedirectToAnotherHostHandsOverWithoutCredentials",
     Https(web::kRunRedirecting, "/to-other/signed/"), "none", "", true, "server", nullptr,
     web::kRunOther, Heard::Exactly, "GET /files/signed/UpdateContractor.exe 200 auth=no\n"},
    // The server also answers in clear on port 80, where the redirect leads: it hears nothing
    // there, the first request alone.
    {"RedirectToHttpIsRefused", Https(web::kRunRedirecting, "/to-http/signed/"), "none", "", true,
     "server", kMissing, web::kRunRedirecting, Heard::Exactly,
     "GET /to-http/signed/UpdateContractor.exe 301 auth=yes\n"},
    // Bodies unlike their announced size: the signed program cut at half, with 64 bytes more,
    // with 64 bytes fewer.
    {"CutTransferIsMissing", Https(web::kRunCut, "/files/signed/"), "none", "", true, "server",
     kMissing, web::kRunCut, Heard::Exactly, kFaultGet},
    {"LongerBodyIsMissing", Https(web::kRunLonger, "/files/signed/"), "none", "", true, "server",
     kMissing, web::kRunLonger, Heard::Exactly, kFaultGet},
    {"ShorterBodyIsMissing", Https(web::kRunShorter, "/files/signed/"), "none", "", true, "server",
     kMissing, web::kRunShorter, Heard::Exactly, kFaultGet},
    // A folder in clear is a settings problem: nothing is asked of the server, which would answer
    // on port 80.
    {"HttpAddressIsRefusedBeforeAnyRequest",
     std::string("http://") + web::kRunRedirecting + "/files/signed/", "none", "", true, "server",
     kCannotConnect, web::kRunRedirecting, Heard::Exactly, ""},
    {"DeadWebFolderThenFtpHandsOver",
     Https(web::kWalkNobody, "/kestrin/") + ", " + runfault::kWebFarmServes, "none", "", false,
     nullptr, nullptr, nullptr, Heard::Exactly, ""},
    {"ProxyOfTheSettingHandsOver", Https(web::kWalkGood, "/auth/signed/"), Proxy(web::kRunProxy),
     "", true, "server", nullptr, web::kRunProxy, Heard::Holds, "CONNECT 127.0.11.7:443"},
    {"RefusedTunnelIsNoConnection", Https(web::kWalkGood, "/auth/signed/"),
     Proxy(web::kRunProxyRefusing), "", true, "server", kCannotConnect, nullptr, Heard::Exactly,
     ""},
    // ServerProxy empty: the user's own proxy, from the Internet settings through WinHTTP.
    {"ProxyOfTheUsersSettingsHandsOver", Https(web::kWalkGood, "/auth/signed/"), "",
     Proxy(web::kRunProxy), true, "server", nullptr, web::kRunProxy, Heard::Holds,
     "CONNECT 127.0.11.7:443"},
    // Every byte the run sends through the proxy: the CONNECT, then TLS only (the check below
    // every row finds neither the password nor its Base64 in it).
    {"PasswordNeverOnTheWire", Https(web::kWalkGood, "/auth/signed/"), Proxy(web::kRunRecorder), "",
     true, "server", nullptr, web::kRunRecorder, Heard::OnTheWire,
     "CONNECT 127.0.11.7:443 HTTP/1.1\r\n"},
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
    const fs::path tls = BuildFolder() / L"web-servers" / L"tls";
    const std::string pin =
        row.pin == nullptr ? "" : ReadPin(tls / (Utf8ToWide(row.pin) + L".pin"));
    WriteAll(folder / L"Update.ini",
             "\xEF\xBB\xBF[Settings]\r\nServerAddress=" + row.address + "\r\nServerUser=" + user +
                 "\r\nServerPassword=" + password + "\r\nServerSite=" + runfault::kSite +
                 "\r\nUpdatePublisher=" + kTestPublisher + "\r\nServerProxy=" + row.proxy +
                 "\r\nServerTlsKey=" + pin + "\r\n");
    const fs::path log =
        row.logOf == nullptr
            ? fs::path()
            : BuildFolder() / L"web-servers" / L"logs" /
                  (Utf8ToWide(row.logOf) + (row.match == Heard::OnTheWire ? L".wire" : L".log"));
    const std::size_t logged = log.empty() || !fs::exists(log) ? 0 : ReadAll(log).size();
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
        // Compared whole, but not printed whole.
        EXPECT_TRUE(ReadAll(folder / L"UpdateContractor.exe") ==
                    ReadAll(BuildFolder() / L"signing" / L"signed.exe"))
            << "UpdateContractor.exe is not the signed program";
    } else {
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading, row.text}));
        EXPECT_FALSE(folder_->WaitForRecord(milliseconds(300))) << "a program was started";
        EXPECT_FALSE(fs::exists(folder / L"UpdateContractor.exe"));
    }
    EXPECT_FALSE(fs::exists(folder / L"UpdateContractor.exe.part"));
    if (!log.empty()) {
        const std::string all = fs::exists(log) ? ReadAll(log) : std::string();
        const std::string heard = all.substr(std::min(logged, all.size()));
        if (row.match == Heard::Exactly) {
            EXPECT_EQ(heard, row.heard);
        } else {
            // The wire's bytes are mostly TLS records, not worth printing.
            EXPECT_NE(heard.find(row.heard), std::string::npos)
                << (row.match == Heard::Holds ? heard : std::to_string(heard.size()) + " bytes");
        }
        // Whatever a server or proxy heard: the credentials went inside TLS, or nowhere.
        const struct {
            const char* what;
            std::string text;
        } secrets[] = {{"the password", password},
                       {"its Base64", Base64Encode(user + ":" + password)},
                       {"an Authorization field", "Authorization:"}};
        for (const auto& secret : secrets) {
            EXPECT_EQ(heard.find(secret.text), std::string::npos) << secret.what << " was heard";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsRunTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<HttpsRow>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace kestrin::test
