// Web folders of ServerAddress in the walk, as the update run drives it (FetchFromServers):
// against the web fixture's nginx, fault server and proxies (tests/servers/web-servers) and, for
// the mixed lists, an FTP server of the ftp set.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "StrLib/StrLib.h"
#include "UpdateInfo/HttpsSource.h"
#include "UpdateInfo/ServerSession.h"
#include "UpdateInfo/ServerWalk.h"
#include "tests/support/Files.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"

namespace kestrin {
namespace {

namespace web = test::servers::web;
namespace ftp = test::servers::ftp;

const std::filesystem::path kState = KESTRIN_WEB_STATE;
const std::wstring kFile = L"UpdateContractor.exe";

std::string Url(const char* host, const std::string& path) {
    return std::string("https://") + host + path;
}

Settings WebWalkSettings(const std::string& serverAddress) {
    Settings settings;
    settings.ServerAddress = Utf8ToWide(serverAddress);
    settings.ServerUser = web::kWideUser;
    settings.ServerPassword = web::kWidePassword;
    settings.ServerSite = ftp::kWideSite;
    settings.UpdatePublisher = L"Kestrin Test Publisher";
    settings.ServerProxy = L"none";
    return settings;
}

ServerWalkOutcome Walk(const Settings& settings, const std::filesystem::path& local,
                       const ServerWalkOptions& options = {}) {
    FtpClient client;
    ConfigureUpdateServer(client, settings);
    return FetchFromServers(client, settings, true, kFile, local, options);
}

std::vector<ServerStage> Stages(const ServerWalkOutcome& outcome) {
    std::vector<ServerStage> stages;
    for (const ServerTry& server : outcome.Servers) {
        stages.push_back(server.Stage);
    }
    return stages;
}

std::string Served() {
    return test::ReadAll(kState / "root" / "files" / "UpdateContractor.exe");
}

class HttpsWalk : public testing::Test {
  protected:
    ScratchFolder dir_ = test::NewScratchFolder(L"kestrin-https-walk-");
    std::filesystem::path file_ = dir_.Path() / "UpdateContractor.exe";
};

// Each answer of a web folder as the walk sorts it: the file, the credentials refused (no
// connection, as a refused FTP login), a missing file (the folder reached, the file not), and a
// server that is busy once and then serves.
TEST_F(HttpsWalk, EachAnswerOfAWebFolderInTheWalk) {
    const struct {
        const char* what;
        std::string address;
        bool credentials;
        ServerStage stage;
        bool folderReached;
        int status;  // of the last hop
        int tries;
    } cases[] = {
        {"Basic authentication", Url(web::kWalkGood, "/auth/"), true, ServerStage::Fetched, true,
         200, 1},
        {"credentials refused", Url(web::kWalkGood, "/auth/"), false, ServerStage::NotConnected,
         false, 401, 1},
        {"404", Url(web::kWalkGood, "/files/no-such-folder/"), true, ServerStage::NotFetched, true,
         404, 1},
        {"503 then served", Url(web::kWalkBusyThenServed, "/files/"), false, ServerStage::Fetched,
         true, 200, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings settings = WebWalkSettings(c.address);
        if (!c.credentials) {
            settings.ServerUser.clear();
            settings.ServerPassword.clear();
        }
        const ServerWalkOutcome outcome = Walk(settings, file_);
        ASSERT_EQ(Stages(outcome), std::vector{c.stage});
        EXPECT_EQ(outcome.Fetched, c.stage == ServerStage::Fetched);
        EXPECT_EQ(outcome.FolderReached, c.folderReached);
        const ServerTry& server = outcome.Servers[0];
        EXPECT_EQ(server.Tries, c.tries);
        EXPECT_EQ(server.Address, Utf8ToWide(FormatIp(*ParseIp(Utf8ToWide(
                                      c.address.substr(8, c.address.find('/', 8) - 8))))));
        const HttpDetails* http = HttpDetailsOf(server.Details);
        ASSERT_NE(http, nullptr);
        ASSERT_FALSE(http->Hops.empty());
        EXPECT_EQ(http->Hops.back().Status, c.status);
        EXPECT_EQ(http->Hops.back().Proxy, "");
        EXPECT_EQ(http->Proxy.From, L"none in the setting");
        if (c.stage == ServerStage::Fetched) {
            EXPECT_EQ(test::ReadAll(file_), Served());
            EXPECT_TRUE(server.Transfer.Written.has_value());
        }
    }
}

// A server that asks to be left alone longer than the busy window is not tried again: the
// window's end holds whatever Retry-After says.
TEST_F(HttpsWalk, ARetryAfterPastTheWindowEndsTheRounds) {
    ServerWalkOptions options;
    options.BusyRetryWindowMs = 5000;
    const auto started = std::chrono::steady_clock::now();
    const ServerWalkOutcome outcome =
        Walk(WebWalkSettings(Url(web::kTooBusy, "/files/")), file_, options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    ASSERT_EQ(Stages(outcome), std::vector{ServerStage::Busy});
    EXPECT_EQ(outcome.Servers[0].Tries, 1);
    EXPECT_EQ(outcome.Servers[0].Connect.RetryAfterSeconds, 60U);
}

// A web folder where nothing answers, then an FTP server: the walk moves on and FTP serves the
// file; the web entry is no connection.
TEST_F(HttpsWalk, AMixedListMovesOnFromADeadWebFolderToAnFtpServer) {
    Settings settings =
        WebWalkSettings(Url(web::kWalkNobody, "/kestrin/") + ", " + ftp::kWebWalkNormal);
    settings.ServerUser = ftp::kWideUser;
    settings.ServerPassword = ftp::kWidePassword;
    const ServerWalkOutcome outcome = Walk(settings, file_);
    EXPECT_TRUE(outcome.Fetched);
    EXPECT_EQ(Stages(outcome), (std::vector{ServerStage::NotConnected, ServerStage::Fetched}));
    EXPECT_EQ(outcome.Last, 1U);
    EXPECT_NE(HttpDetailsOf(outcome.Servers[0].Details), nullptr);
    EXPECT_NE(FtpDetailsOf(outcome.Servers[1].Details), nullptr);
}

// Through the proxy of the setting: one try, shown as the proxy; everything the client sent the
// proxy is the CONNECT in clear and then TLS alone, so the password is never on the wire in clear.
TEST_F(HttpsWalk, ThroughTheProxyOfTheSettingThePasswordIsNeverInClear) {
    const std::filesystem::path wireLog =
        kState / "logs" / (std::string(web::kWalkRecorder) + ".wire");
    const std::size_t before = std::filesystem::exists(wireLog) ? test::ReadAll(wireLog).size() : 0;
    Settings settings = WebWalkSettings(Url(web::kWalkGood, "/auth/"));
    settings.ServerProxy = Utf8ToWide(std::string(web::kWalkRecorder) + ":3128");
    const ServerWalkOutcome outcome = Walk(settings, file_);
    ASSERT_TRUE(outcome.Fetched);
    EXPECT_EQ(test::ReadAll(file_), Served());
    const ServerTry& server = outcome.Servers.at(0);
    EXPECT_EQ(server.Address, L"proxy " + Utf8ToWide(std::string(web::kWalkRecorder) + ":3128"));
    const HttpDetails* http = HttpDetailsOf(server.Details);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->Proxy.From, L"the setting");
    ASSERT_EQ(http->Hops.size(), 1U);
    EXPECT_EQ(http->Hops[0].Proxy, std::string(web::kWalkRecorder) + ":3128");

    const std::string wire = test::ReadAll(wireLog).substr(before);
    EXPECT_NE(wire.find(std::string("CONNECT ") + web::kWalkGood + ":443 HTTP/1.1"),
              std::string::npos);
    EXPECT_EQ(wire.find(web::kPassword), std::string::npos);
    const std::string basic = BasicCredentials(web::kWideUser, web::kWidePassword);
    EXPECT_EQ(wire.find(basic.substr(6)), std::string::npos);
    EXPECT_EQ(wire.find("Authorization"), std::string::npos);
}

// A proxy chosen before the walk (as the settings step chose it for its line) is the one the walk
// goes through: it is not looked up again, even where the setting now says otherwise.
TEST_F(HttpsWalk, AProxyChosenBeforeTheWalkIsNotChosenAgain) {
    const std::string proxy = std::string(web::kWalkChosenProxy) + ":3128";
    const std::filesystem::path log =
        kState / "logs" / (std::string(web::kWalkChosenProxy) + ".log");
    const std::size_t before = std::filesystem::exists(log) ? test::ReadAll(log).size() : 0;
    Settings chosenWith = WebWalkSettings(Url(web::kWalkGood, "/auth/"));
    chosenWith.ServerProxy = Utf8ToWide(proxy);
    ServerWalkOptions options;
    options.WebProxies = ChooseWebProxies(chosenWith, kFile, 5000);
    ASSERT_EQ(options.WebProxies.size(), 1U);

    // The walk's own settings go direct.
    const ServerWalkOutcome outcome =
        Walk(WebWalkSettings(Url(web::kWalkGood, "/auth/")), file_, options);
    ASSERT_TRUE(outcome.Fetched);
    const HttpDetails* http = HttpDetailsOf(outcome.Servers.at(0).Details);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->Proxy.From, L"the setting");
    ASSERT_EQ(http->Hops.size(), 1U);
    EXPECT_EQ(http->Hops[0].Proxy, proxy);
    const std::string heard = test::ReadAll(log).substr(before);
    EXPECT_NE(heard.find(std::string("CONNECT ") + web::kWalkGood + ":443"), std::string::npos)
        << heard;
}

// A configuration script's list of proxies ("PROXY a; PROXY b"): the walk tries the first, and
// when it cannot be reached, the next, each a try of its own shown as its proxy, as WinHTTP
// fails over.
TEST_F(HttpsWalk, AProxyThatCannotBeReachedFailsOverToTheNextOfItsList) {
    const std::string dead = std::string(web::kWalkDeadProxy) + ":3128";
    const std::string fallback = std::string(web::kWalkFallbackProxy) + ":3128";
    const std::filesystem::path log =
        kState / "logs" / (std::string(web::kWalkFallbackProxy) + ".log");
    const std::size_t before = std::filesystem::exists(log) ? test::ReadAll(log).size() : 0;
    const Settings settings = WebWalkSettings(Url(web::kWalkGood, "/auth/"));
    ServerWalkOptions options;
    ProxyInForce chosen;
    chosen.Proxy = HttpProxyAddress{web::kWalkDeadProxy, false, 3128};
    chosen.Fallbacks = {HttpProxyAddress{web::kWalkFallbackProxy, false, 3128}};
    chosen.Decided = ProxySource::Script;
    chosen.From = ProxySourceText(ProxySource::Script);
    options.WebProxies = {WebFolderProxy{settings.ServerAddress, chosen}};

    const ServerWalkOutcome outcome = Walk(settings, file_, options);
    ASSERT_TRUE(outcome.Fetched);
    EXPECT_EQ(Stages(outcome), (std::vector{ServerStage::NotConnected, ServerStage::Fetched}));
    EXPECT_EQ(outcome.Servers.at(0).Address, L"proxy " + Utf8ToWide(dead));
    EXPECT_EQ(outcome.Servers.at(1).Address, L"proxy " + Utf8ToWide(fallback));
    const HttpDetails* http = HttpDetailsOf(outcome.Servers.at(1).Details);
    ASSERT_NE(http, nullptr);
    ASSERT_EQ(http->Hops.size(), 1U);
    EXPECT_EQ(http->Hops[0].Proxy, fallback);
    EXPECT_EQ(http->Proxy.From, L"a configuration script");
    const std::string heard = test::ReadAll(log).substr(before);
    EXPECT_NE(heard.find(std::string("CONNECT ") + web::kWalkGood + ":443"), std::string::npos)
        << heard;
}

// Two folders on one server are two entries: the second is tried after the first misses.
TEST_F(HttpsWalk, TwoFoldersOfOneServerAreTwoTries) {
    const ServerWalkOutcome outcome =
        Walk(WebWalkSettings(Url(web::kWalkGood, "/files/no-such-folder/") + ", " +
                             Url(web::kWalkGood, "/auth/")),
             file_);
    EXPECT_TRUE(outcome.Fetched);
    EXPECT_EQ(Stages(outcome), (std::vector{ServerStage::NotFetched, ServerStage::Fetched}));
}

// A look-up that never answers (it gives up after 5 s, long after any bound below).
std::vector<IpAddress> NeverAnswers(const std::string&) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return {};
}

// A stop while a web folder's try waits ends the wait within moments, not at its 15 s bound: a
// server that takes the connection and never answers the TLS handshake, a proxy that never
// answers CONNECT, a host that the redirect names whose look-up never answers. The try is
// reported as stopped, and the next entry of the list is never tried.
TEST_F(HttpsWalk, AStopEndsTheWaitOfAWebFoldersTry) {
    const struct {
        const char* what;
        std::string url;
        std::string proxy;  // empty: none
    } rows[] = {
        {"the TLS handshake never answered", Url(web::kStopSilent, "/files/"), ""},
        {"the proxy never answers CONNECT", Url(web::kWalkGood, "/files/"),
         std::string(web::kStopProxySilent) + ":3128"},
        {"the redirect's host never looked up", Url(web::kWalkGood, "/to-other/"), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Settings settings = WebWalkSettings(row.url + ", " + Url(web::kWalkNobody, "/files/"));
        if (!row.proxy.empty()) {
            settings.ServerProxy = Utf8ToWide(row.proxy);
        }
        std::stop_source stop;
        ServerWalkOptions options;
        options.Stop = stop.get_token();
        options.LookUp = NeverAnswers;
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop.request_stop();
        });
        const auto start = std::chrono::steady_clock::now();
        const ServerWalkOutcome outcome = Walk(settings, file_, options);
        const auto took = std::chrono::steady_clock::now() - start;
        stopper.join();
        EXPECT_LT(took, std::chrono::seconds(2));
        EXPECT_FALSE(outcome.Fetched);
        ASSERT_EQ(Stages(outcome), std::vector{ServerStage::NotConnected});
        const ServerTry& server = outcome.Servers[0];
        EXPECT_TRUE(server.Stopped);
        EXPECT_FALSE(server.Connect.NoConnection);
        EXPECT_NE(server.Connect.Error.find(L"stopped"), std::wstring::npos)
            << WideToUtf8(server.Connect.Error);
    }
}

// The look-ups that a web folder's try makes itself count against the walk's one bound: a
// redirect to a host whose look-up never answers waits only for what the bound holds (not the
// try's own 15 s), and the named entry after it is then not looked up at all.
TEST_F(HttpsWalk, ARedirectsLookUpSharesTheWalksBound) {
    ServerWalkOptions options;
    options.LookUpTimeoutMs = 1000;
    options.LookUp = NeverAnswers;
    const auto start = std::chrono::steady_clock::now();
    const ServerWalkOutcome outcome =
        Walk(WebWalkSettings(Url(web::kWalkGood, "/to-other/") + ", late.example"), file_, options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    ASSERT_EQ(Stages(outcome), (std::vector{ServerStage::NotConnected, ServerStage::NoAddress}));
    const HttpDetails* http = HttpDetailsOf(outcome.Servers[0].Details);
    ASSERT_NE(http, nullptr);
    ASSERT_EQ(http->Hops.size(), 2U);
    EXPECT_EQ(http->Hops[0].Status, 302);
    EXPECT_EQ(http->Hops[1].Url, "https://other.kestrin.test/files/UpdateContractor.exe");
    EXPECT_NE(outcome.Servers[0].Connect.Error.find(L"Looking up"), std::wstring::npos)
        << WideToUtf8(outcome.Servers[0].Connect.Error);
    EXPECT_TRUE(outcome.Servers[1].Error.starts_with(L"Not looked up"))
        << WideToUtf8(outcome.Servers[1].Error);
}

}  // namespace
}  // namespace kestrin
