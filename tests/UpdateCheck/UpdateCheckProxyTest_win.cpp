// The real UpdateCheck.exe under Wine with web folders and ServerProxy empty: the proxy in force
// as the user's Internet settings give it (written into the prefix's registry), named on the
// settings line with where it came from, on the connect line as the proxy that carried the
// request, and seen in the proxy's log as the tunnel. The web servers of
// tests/servers/web-servers serve the signed program under /files/signed/; Wine's SSL policy
// matches no IP address of a certificate's names, so the server's key is pinned. The
// configuration scripts are written at test time into the folder of the plain server (web-plain).
// The prefix's settings are every program's there while a row lasts: the program runs alone
// (SERIAL), and each row puts them back.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "tests/UpdateCheck/CheckProgram_win.h"
#include "tests/support/RealProgram.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"
#include "tests/support/TestSigning.h"
#include "tests/support/UserInternetSettings_win.h"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;
namespace servers = test::servers;  // the address table, tests/servers/addresses
namespace web = servers::web;

constexpr char kAllOk[] =
    "settings:ok internet:ok connect:ok folder:ok download:ok signature:ok program folder:ok";

// A program folder with UpdateCheck.exe and User, and a temporary folder of its own.
class UpdateCheckProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_ = test::NewScratchFolder(L"kestrin-check-proxy-");
        fs::create_directories(Folder() / L"User");
        fs::create_directories(Temp());
        fs::copy_file(ThisProgramFolder() / L"UpdateCheck.exe", Folder() / L"UpdateCheck.exe");
    }

    fs::path Folder() const { return scratch_.Path() / L"Kestrin Suite"; }
    fs::path Temp() const { return scratch_.Path() / L"temp"; }

    // Update.ini for the web folders `address`, the server's key pinned, ServerProxy empty.
    void WriteSettings(const std::string& address) const {
        WriteAll(Folder() / L"Update.ini",
                 "\xEF\xBB\xBF[Settings]\r\nServerAddress=" + address + "\r\nServerUser=" +
                     servers::check::kUser + "\r\nServerPassword=" + servers::check::kPassword +
                     "\r\nServerSite=" + servers::check::kSite +
                     "\r\nUpdatePublisher=" + kTestPublisher + "\r\nServerProxy=\r\nServerTlsKey=" +
                     ReadPin(BuildFolder() / L"web-servers" / L"tls" / L"server.pin") + "\r\n");
    }

    CheckRun Run() const {
        CheckRun run =
            StartCheck(Folder() / L"UpdateCheck.exe", L"", Temp(), scratch_.Path(), true);
        EXPECT_TRUE(run.Finished) << "UpdateCheck.exe did not end in time; it printed:\n"
                                  << run.Out << run.Err;
        EXPECT_EQ(run.Out.find(servers::check::kPassword), std::string::npos) << run.Out;
        return run;
    }

    ScratchFolder scratch_;
};

struct ProxyCase {
    const char* Name;
    std::string Address;  // ServerAddress: web folders
    std::string Proxy;    // the user's fixed proxy
    std::string Bypass;
    const char* Script;  // the configuration script's text, served as Scripts/<Name>.pac; nullptr:
                         // none; "": a URL where none is served
    bool AutoDetect;
    std::string SettingsHolds;                  // on the settings line, after "; web folders: "
    std::string ConnectHolds;                   // on the connect line
    const char* ProxyLog;                       // the proxy whose log gains the tunnel, or none
    std::vector<const char*> ProxiesUntouched;  // proxies whose logs gain nothing
};

std::string WebFolder(const char* host) {
    return std::string("https://") + host + "/files/signed/";
}

std::string OnPort(const char* host) {
    return std::string(host) + ":3128";
}

fs::path WebLog(const char* server) {
    return BuildFolder() / L"web-servers" / L"logs" / (Utf8ToWide(server) + L".log");
}

// The script sends the good web server through its proxy and everything else direct.
constexpr char kScript[] =
    "function FindProxyForURL(url, host) {\n"
    "    if (host == \"127.0.11.7\") return \"PROXY 127.0.15.2:3128; DIRECT\";\n"
    "    return \"DIRECT\";\n"
    "}\n";

TEST_F(UpdateCheckProxyTest, TheSettingsLineNamesEachWebFoldersProxyAndWhereItCameFrom) {
    const ProxyCase rows[] = {
        ProxyCase{"UsersFixedProxy",
                  WebFolder(web::kWalkGood),
                  OnPort(web::kCheckUserProxy),
                  "<local>",
                  nullptr,
                  false,
                  WebFolder(web::kWalkGood) + " through the proxy " + OnPort(web::kCheckUserProxy) +
                      " (from the user's settings, ServerProxy empty);",
                  " through the proxy " + OnPort(web::kCheckUserProxy) +
                      " (the user's settings): HTTP 200",
                  web::kCheckUserProxy,
                  {}},
        ProxyCase{"BypassedHost",
                  WebFolder(web::kWalkGood),
                  OnPort(web::kCheckUserProxy),
                  "<local>;127.0.11.*",
                  nullptr,
                  false,
                  WebFolder(web::kWalkGood) +
                      " direct (bypassed in the user's settings, ServerProxy empty);",
                  WebFolder(web::kWalkGood) + "UpdateContractor.exe direct: HTTP 200",
                  nullptr,
                  {web::kCheckUserProxy}},
        ProxyCase{"ConfigurationScript",
                  WebFolder(web::kWalkGood) + ", " + WebFolder(web::kNobodyListens),
                  "",
                  "",
                  kScript,
                  false,
                  WebFolder(web::kWalkGood) + " through the proxy " +
                      OnPort(web::kCheckScriptProxy) +
                      " (from a configuration script, ServerProxy empty), " +
                      WebFolder(web::kNobodyListens) +
                      " direct (from a configuration script, ServerProxy empty);",
                  " through the proxy " + OnPort(web::kCheckScriptProxy) +
                      " (a configuration script): HTTP 200",
                  web::kCheckScriptProxy,
                  {}},
        ProxyCase{"ScriptNotThereSoTheFixedProxy",
                  WebFolder(web::kWalkGood),
                  OnPort(web::kCheckUserProxy),
                  "<local>",
                  "",
                  false,
                  WebFolder(web::kWalkGood) + " through the proxy " + OnPort(web::kCheckUserProxy) +
                      " (from the user's settings, ServerProxy empty: the configuration script "
                      "gave no proxy (error ",
                  " through the proxy " + OnPort(web::kCheckUserProxy) +
                      " (the user's settings): HTTP 200",
                  web::kCheckUserProxy,
                  {web::kCheckScriptProxy}},
        ProxyCase{"DetectionFindsNothingSoTheFixedProxy",
                  WebFolder(web::kWalkGood),
                  OnPort(web::kCheckUserProxy),
                  "<local>",
                  nullptr,
                  true,
                  WebFolder(web::kWalkGood) + " through the proxy " + OnPort(web::kCheckUserProxy) +
                      " (from the user's settings, ServerProxy empty: detection ",
                  " through the proxy " + OnPort(web::kCheckUserProxy) +
                      " (the user's settings): HTTP 200",
                  web::kCheckUserProxy,
                  {}}};
    for (const ProxyCase& c : rows) {
        SCOPED_TRACE(c.Name);
        WriteSettings(c.Address);
        UserProxySettings user{c.Proxy, c.Bypass, "", c.AutoDetect};
        if (c.Script != nullptr) {
            const std::string name = std::string(c.Name) + ".pac";
            if (*c.Script != '\0') {
                WriteAll(BuildFolder() / L"web-servers" / L"root" / L"plain" / Utf8ToWide(name),
                         c.Script);
            }
            user.ScriptUrl = "http://" + std::string(web::kScripts) + ":8080/" + name;
        }
        std::map<std::string, std::size_t> logged;
        std::vector<const char*> logs = c.ProxiesUntouched;
        if (c.ProxyLog != nullptr) {
            logs.push_back(c.ProxyLog);
        }
        for (const char* proxy : logs) {
            logged[proxy] = fs::exists(WebLog(proxy)) ? ReadAll(WebLog(proxy)).size() : 0;
        }
        const SavedProxySettings saved;
        UseProxySettings(user);

        const CheckRun run = Run();
        EXPECT_EQ(run.Steps(), kAllOk) << run.Out;
        const std::string settings = run.DetailOf("settings");
        EXPECT_NE(settings.find("; web folders: " + c.SettingsHolds), std::string::npos)
            << "\"" << c.SettingsHolds << "\" is not in: " << settings;
        EXPECT_NE(run.DetailOf("connect").find(c.ConnectHolds), std::string::npos)
            << "\"" << c.ConnectHolds << "\" is not in: " << run.DetailOf("connect");
        const auto heard = [&](const char* proxy) {
            const std::string all = ReadAll(WebLog(proxy));
            return all.substr(std::min(logged[proxy], all.size()));
        };
        if (c.ProxyLog != nullptr) {
            EXPECT_NE(heard(c.ProxyLog).find("CONNECT " + std::string(web::kWalkGood) + ":443"),
                      std::string::npos)
                << heard(c.ProxyLog);
        }
        for (const char* proxy : c.ProxiesUntouched) {
            EXPECT_EQ(heard(proxy).find("CONNECT"), std::string::npos)
                << proxy << ": " << heard(proxy);
        }
    }
}

}  // namespace
}  // namespace kestrin::test
