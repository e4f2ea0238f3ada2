// A web folder of ServerAddress fetched with the deployment's settings, against the web fixture's
// nginx and tinyproxy (tests/servers/web-servers): the settings' credentials, pins and proxy, and
// each outcome in the walk's terms.

#include "UpdateInfo/WebSource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "UpdateInfo/SourceUrl.h"
#include "tests/support/Files.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"

namespace kestrin {
namespace {

namespace servers = test::servers::web;

// Fetches UpdateContractor.exe through FetchFromWebFolder and checks the stage, status, proxy and
// hops it reports, then checks how file addresses are built and how proxies are chosen without
// fetching anything. Each fetch starts from WebSettings, changes the fields its case is about, and
// writes to the fixture's scratch folder. The expected download and the server's pin are read from
// kState, so the web servers must be running and have their files there before the fetching tests
// start.
const std::filesystem::path kState = KESTRIN_WEB_STATE;

// The baseline is a direct connection with credentials and no pin, so a test that needs a proxy, a
// pin or no login sets just that field.
Settings WebSettings() {
    Settings settings;
    settings.ServerUser = servers::kWideUser;
    settings.ServerPassword = servers::kWidePassword;
    settings.UpdatePublisher = L"Kestrin Test Publisher";
    settings.ServerProxy = L"none";
    return settings;
}

// The path is joined straight to the host, so it must begin with a slash. The parsed Folder is
// dereferenced unchecked, so the result has to be a valid web folder.
HttpsUrl Folder(const std::string& path) {
    return *ReadSourceUrl(Utf8ToWide("https://" + std::string(servers::kGood) + path)).Folder;
}

class WebSource : public testing::Test {
  protected:
    ScratchFolder dir_ = test::NewScratchFolder(L"kestrin-web-");
    // Built from dir_, so it must stay declared after it: members are initialised in the order of
    // declaration.
    std::filesystem::path file_ = dir_.Path() / "UpdateContractor.exe";
    WebFetchOptions options_{{}, 5000, {}, {}, nullptr, {}, {}};
};

TEST_F(WebSource, EachOutcomeInTheWalksTerms) {
    const struct {
        const char* folder;
        bool credentials;
        WebStage stage;
        int status;
    } cases[] = {
        {"/auth", true, WebStage::Fetched, 200},
        {"/auth/", false, WebStage::NotConnected, 401},
        {"/files/no-such-folder/", false, WebStage::NotFetched, 404},
        {"/to-http/", false, WebStage::NotFetched, 301},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        Settings settings = WebSettings();
        // Without a login the server answers 401, which counts as NotConnected, while 404 and the
        // unfollowed 301 count as NotFetched.
        if (!c.credentials) {
            settings.ServerUser.clear();
            settings.ServerPassword.clear();
        }
        const WebFetchOutcome outcome = FetchFromWebFolder(
            Folder(c.folder), settings, L"UpdateContractor.exe", file_, options_);
        EXPECT_EQ(outcome.Stage, c.stage) << WideToUtf8(outcome.Error);
        EXPECT_EQ(outcome.Status, c.status);
        EXPECT_EQ(outcome.Proxy.From, L"none in the setting");
        // All rows share file_, so Written, not a file standing there, tells whether this row's
        // fetch delivered one.
        EXPECT_EQ(outcome.Written.has_value(), c.stage == WebStage::Fetched);
        if (c.stage == WebStage::Fetched) {
            EXPECT_EQ(test::ReadAll(file_),
                      test::ReadAll(kState / "root" / "files" / "UpdateContractor.exe"));
        }
    }
}

TEST_F(WebSource, TheProxyOfTheSettingAndThePinsOfTheServer) {
    Settings settings = WebSettings();
    settings.ServerProxy = Utf8ToWide(std::string(servers::kSourceProxy) + ":3128");
    // Read from the fixture's folder at run time, so the test holds no copy of the pin.
    settings.ServerTlsKey = Utf8ToWide(test::ReadPin(kState / "tls" / "server.pin"));
    const WebFetchOutcome outcome =
        FetchFromWebFolder(Folder("/auth/"), settings, L"UpdateContractor.exe", file_, options_);
    EXPECT_EQ(outcome.Stage, WebStage::Fetched) << WideToUtf8(outcome.Error);
    EXPECT_EQ(outcome.Proxy.From, L"the setting");
    // Stops the test here if the count is wrong, because the next lines index the first hop.
    ASSERT_EQ(outcome.Hops.size(), 1u);
    EXPECT_EQ(outcome.Hops[0].Proxy, std::string(servers::kSourceProxy) + ":3128");
    EXPECT_EQ(outcome.Hops[0].Tls.Trust, TlsTrust::Pin);

    // The proxy, login and folder stay as in the fetch that succeeded, so the pin alone accounts
    // for the refusal.
    settings.ServerTlsKey = std::wstring(64, L'0');
    const WebFetchOutcome refused =
        FetchFromWebFolder(Folder("/auth/"), settings, L"UpdateContractor.exe", file_, options_);
    EXPECT_EQ(refused.Stage, WebStage::NotConnected);
    EXPECT_EQ(refused.Hops[0].Tls.Refusal, TlsRefusal::Pin);
}

TEST(WebSourceUrl, TheFileIsNamedInsideTheFolder) {
    const HttpsUrl folder = *ReadSourceUrl(L"https://cdn.example.net/k").Folder;
    EXPECT_EQ(FileInFolder(folder, L"UpdateContractor.exe").Text(),
              "https://cdn.example.net/k/UpdateContractor.exe");
    // The name is escaped as a single path segment: the slash becomes %2F and cannot open a
    // subfolder, the question mark becomes %3F and cannot start a query, and ä becomes its two
    // UTF-8 bytes, %C3%A4.
    EXPECT_EQ(FileInFolder(folder, L"a b/\u00e4?.exe").Text(),
              "https://cdn.example.net/k/a%20b%2F%C3%A4%3F.exe");
}

// The proxies chosen before a walk: each web folder once, in the order written, none for FTP
// entries or a malformed list; the system's look-ups share one bound, past which the folders are
// left to the walk (here, natively, the system's answer is always direct).
TEST(WebSourceProxies, EachWebFolderOnceWithinOneBound) {
    // Flattens each choice to "entry=proxy origin", with "direct" standing for an absent proxy.
    const auto chosen = [](const wchar_t* address, const wchar_t* proxy, int timeoutMs) {
        Settings settings;
        settings.ServerAddress = address;
        settings.ServerProxy = proxy;
        std::vector<std::string> found;
        for (const WebFolderProxy& folder :
             ChooseWebProxies(settings, L"UpdateContractor.exe", timeoutMs)) {
            found.push_back(WideToUtf8(folder.Entry) + "=" +
                            (folder.Proxy.Proxy ? folder.Proxy.Proxy->Text() : "direct") + " " +
                            WideToUtf8(folder.Proxy.From));
        }
        return found;
    };
    const wchar_t* list =
        L"https://a.example/k/, 192.0.2.7, https://b.example/k/, https://a.example/k/";
    // A bound of 0 still gives both folders, since a proxy named in the setting needs no system
    // look-up.
    EXPECT_EQ(chosen(list, L"p.example:3128", 0),
              (std::vector<std::string>{"https://a.example/k/=p.example:3128 the setting",
                                        "https://b.example/k/=p.example:3128 the setting"}));
    EXPECT_EQ(chosen(list, L"none", 0),
              (std::vector<std::string>{"https://a.example/k/=direct none in the setting",
                                        "https://b.example/k/=direct none in the setting"}));
    // The first "direct" stands for the absent proxy, the second is the origin reported.
    EXPECT_EQ(chosen(list, L"", 5000),
              (std::vector<std::string>{"https://a.example/k/=direct direct",
                                        "https://b.example/k/=direct direct"}));
    // With no proxy setting the system must be asked, and a bound of 0 leaves no time for even the
    // first folder.
    EXPECT_EQ(chosen(list, L"", 0), std::vector<std::string>{});
    // The malformed second entry voids the whole list, including the valid folder before it.
    EXPECT_EQ(chosen(L"https://a.example/k/, user:pw@b.example", L"none", 5000),
              std::vector<std::string>{});
    EXPECT_EQ(chosen(L"192.0.2.7, ftp.example.com", L"none", 5000), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrin
