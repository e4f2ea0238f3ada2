// The web client against real peers on loopback (tests/servers/web-servers): nginx with Basic
// authentication, redirects and certificates refused for each reason, a fault server whose
// bodies do not match what they announce, and web proxies (tinyproxy, one refusing the tunnel,
// and a recorder of every byte the client sends). The machine's trusted roots are OpenSSL's
// default file, which the tests point at the fixture's test root (TrustTestRoot_posix.cpp); under
// Wine the fixture adds it to the prefix's root store.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Http/HttpClient.h"
#include "StrLib/StrLib.h"
#include "tests/support/Files.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"

namespace kestrin {
namespace {

namespace servers = test::servers::web;  // the address table, tests/servers/addresses

using test::NewScratchFolder;
using test::ReadAll;

const std::filesystem::path kState = KESTRIN_WEB_STATE;
constexpr const char* kName = "web.kestrin.test";
constexpr const char* kOtherName = "other.kestrin.test";

std::string Served(const std::string& name) {
    return ReadAll(kState / "root" / "files" / name);
}

// What a server's log (or the recorder's ".wire") gains from the moment this is made on: each
// address is used by one test alone, so that is what that test caused.
class LogOf {
  public:
    explicit LogOf(const char* address, const char* suffix = ".log")
        : file_(kState / "logs" / (std::string(address) + suffix)), start_(ReadAll(file_).size()) {}

    [[nodiscard]] std::string Added() const { return ReadAll(file_).substr(start_); }

  private:
    std::filesystem::path file_;
    std::size_t start_;
};

// A client for `target` on the server at `address`, reached as web.kestrin.test (the redirects'
// other host, other.kestrin.test, is the row Other), with short waits.
HttpClient ClientFor(const char* address, const std::string& target) {
    HttpClient client;
    const HttpsUrlReading url = ReadHttpsUrl(std::string("https://") + kName + target);
    EXPECT_TRUE(url.Url) << target;
    client.Url = url.Url.value_or(HttpsUrl{});
    client.Timeout = 5000;
    const std::string server = address;
    client.LookUp = [server](const std::string& name) -> std::vector<IpAddress> {
        if (name == kName) {
            return {*ParseIp(Utf8ToWide(server))};
        }
        if (name == kOtherName) {
            return {*ParseIp(Utf8ToWide(servers::kOther))};
        }
        throw SocketError(L"unknown test name", 0, false);
    };
    return client;
}

void WithCredentials(HttpClient& client, const wchar_t* password = servers::kWidePassword) {
    client.User = servers::kWideUser;
    client.Password = password;
}

// The kind of the HttpError that `fetch` raises; Request when it raises none (and the test fails).
template <typename Fetch>
HttpError FailureOf(Fetch fetch) {
    try {
        fetch();
    } catch (const HttpError& error) {
        return error;
    }
    ADD_FAILURE() << "the fetch succeeded";
    return HttpError(L"none", HttpFailureKind::Request);
}

class WebFetch : public testing::Test {
  protected:
    ScratchFolder dir_ = NewScratchFolder(L"kestrin-web-");
    std::filesystem::path file_ = dir_.Path() / "UpdateContractor.exe";
};

TEST_F(WebFetch, WithBasicAuthenticationByteForByte) {
    HttpClient client = ClientFor(servers::kGood, "/auth/UpdateContractor.exe");
    WithCredentials(client);
    std::uint64_t lastProgress = 0;
    client.Progress = [&](std::uint64_t done, std::optional<std::uint64_t> total) {
        lastProgress = done;
        EXPECT_EQ(total, Served("UpdateContractor.exe").size());
    };
    client.Fetch(file_);
    EXPECT_EQ(ReadAll(file_), Served("UpdateContractor.exe"));
    EXPECT_EQ(lastProgress, Served("UpdateContractor.exe").size());
    ASSERT_EQ(client.Hops().size(), 1u);
    EXPECT_EQ(client.Hops()[0].Status, 200);
    EXPECT_EQ(client.Hops()[0].Url, "https://web.kestrin.test/auth/UpdateContractor.exe");
    EXPECT_EQ(client.Hops()[0].Tls.Trust, TlsTrust::Chain);
    EXPECT_TRUE(client.WrittenFile());
}

TEST_F(WebFetch, FilesOfEverySizeArrive) {
    for (const char* name : {"empty.bin", "large.bin"}) {
        HttpClient client = ClientFor(servers::kGood, std::string("/files/") + name);
        client.Fetch(file_);
        EXPECT_EQ(ReadAll(file_), Served(name)) << name;
    }
}

TEST_F(WebFetch, CredentialsRefusedOrMissingAreNoConnection) {
    HttpClient wrong = ClientFor(servers::kGood, "/auth/UpdateContractor.exe");
    WithCredentials(wrong, L"not-the-password");
    const HttpError refused = FailureOf([&] { wrong.Fetch(file_); });
    EXPECT_EQ(refused.Kind(), HttpFailureKind::Connect);
    EXPECT_EQ(refused.Status(), 401);
    EXPECT_EQ(std::wstring(refused.Message()).find(L"not-the-password"), std::wstring::npos);

    HttpClient none = ClientFor(servers::kGood, "/auth/UpdateContractor.exe");
    EXPECT_EQ(FailureOf([&] { none.Fetch(file_); }).Status(), 401);
}

TEST_F(WebFetch, AMissingFileIsNoFileAndLeavesAnEmptyOne) {
    test::WriteAll(file_, "an old copy");
    HttpClient client = ClientFor(servers::kGood, "/files/no-such-file.exe");
    const HttpError error = FailureOf([&] { client.Fetch(file_); });
    EXPECT_EQ(error.Kind(), HttpFailureKind::Fetch);
    EXPECT_EQ(error.Status(), 404);
    EXPECT_EQ(ReadAll(file_), "");
    EXPECT_FALSE(client.WrittenFile());
}

TEST_F(WebFetch, AnUntrustedRootHearsNoRequest) {
    const LogOf log(servers::kUntrusted);
    HttpClient client = ClientFor(servers::kUntrusted, "/auth/UpdateContractor.exe");
    WithCredentials(client);
    const HttpError error = FailureOf([&] { client.Fetch(file_); });
    EXPECT_EQ(error.Kind(), HttpFailureKind::Connect);
    ASSERT_EQ(client.Hops().size(), 1u);
    EXPECT_EQ(client.Hops()[0].Tls.Refusal, TlsRefusal::UntrustedRoot);
    EXPECT_EQ(client.Hops()[0].Status, 0);
    EXPECT_EQ(log.Added(), "");
}

TEST_F(WebFetch, TheServersOwnCertificateOnlyWithItsPin) {
    HttpClient unpinned = ClientFor(servers::kOwn, "/files/UpdateContractor.exe");
    EXPECT_EQ(FailureOf([&] { unpinned.Fetch(file_); }).Kind(), HttpFailureKind::Connect);

    HttpClient pinned = ClientFor(servers::kOwn, "/files/UpdateContractor.exe");
    pinned.KeyPins = Utf8ToWide(test::ReadPin(kState / "tls" / "own.pin"));
    pinned.Fetch(file_);
    EXPECT_EQ(ReadAll(file_), Served("UpdateContractor.exe"));
    EXPECT_EQ(pinned.Hops()[0].Tls.Trust, TlsTrust::Pin);
}

TEST_F(WebFetch, ARedirectToAnotherHostGetsNoCredentials) {
    const LogOf log(servers::kOther);
    HttpClient client = ClientFor(servers::kGood, "/to-other/UpdateContractor.exe");
    WithCredentials(client);
    client.Fetch(file_);
    EXPECT_EQ(ReadAll(file_), Served("UpdateContractor.exe"));
    ASSERT_EQ(client.Hops().size(), 2u);
    EXPECT_EQ(client.Hops()[0].Status, 302);
    EXPECT_EQ(client.Hops()[1].Url, "https://other.kestrin.test/files/UpdateContractor.exe");
    EXPECT_EQ(client.Hops()[1].Status, 200);
    EXPECT_EQ(log.Added(), "GET /files/UpdateContractor.exe 200 auth=no\n");
}

TEST_F(WebFetch, ARedirectOnTheSameHostKeepsTheCredentials) {
    HttpClient client = ClientFor(servers::kGood, "/to-self/UpdateContractor.exe");
    WithCredentials(client);
    client.Fetch(file_);
    EXPECT_EQ(ReadAll(file_), Served("UpdateContractor.exe"));
    ASSERT_EQ(client.Hops().size(), 2u);
    EXPECT_EQ(client.Hops()[0].Status, 307);
}

TEST_F(WebFetch, RedirectsThatAreNotFollowed) {
    HttpClient plain = ClientFor(servers::kGood, "/to-http/UpdateContractor.exe");
    const HttpError toHttp = FailureOf([&] { plain.Fetch(file_); });
    EXPECT_EQ(toHttp.Kind(), HttpFailureKind::Fetch);
    EXPECT_EQ(toHttp.Status(), 301);
    EXPECT_EQ(plain.Hops().size(), 1u);  // nothing was asked for in clear

    HttpClient loop = ClientFor(servers::kGood, "/loop/");
    EXPECT_EQ(FailureOf([&] { loop.Fetch(file_); }).Kind(), HttpFailureKind::Fetch);
    EXPECT_EQ(loop.Hops().size(), static_cast<std::size_t>(kMaxHttpRedirects + 1));
}

struct FaultRow {
    const char* Name;
    const char* Address;
    bool Served;  // the file arrives whole; otherwise the fetch fails with Fetch
};

void PrintTo(const FaultRow& row, std::ostream* out) {
    *out << row.Name;
}

// Whether the TLS layer sees the server's authenticated close: Wine's Schannel reports it as an
// empty record (Platform/Tls/Tls_win.cpp), so there a body without a length cannot be told from
// one cut off, and is refused.
constexpr bool kTlsCloseSeen = KESTRIN_TLS_CLOSE_SEEN != 0;

class WebFaults : public testing::TestWithParam<FaultRow> {};

TEST_P(WebFaults, TheSizeAnnouncedIsTheSizeReceived) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-web-");
    const auto file = dir.Path() / "UpdateContractor.exe";
    HttpClient client = ClientFor(GetParam().Address, "/UpdateContractor.exe");
    if (GetParam().Served) {
        client.Fetch(file);
        EXPECT_EQ(ReadAll(file), Served("UpdateContractor.exe"));
    } else {
        EXPECT_EQ(FailureOf([&] { client.Fetch(file); }).Kind(), HttpFailureKind::Fetch);
        EXPECT_FALSE(client.WrittenFile());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, WebFaults,
    testing::Values(FaultRow{"Longer", servers::kLonger, false},
                    FaultRow{"Shorter", servers::kShorter, false},
                    FaultRow{"Cut", servers::kCut, false},
                    FaultRow{"UnsizedCut", servers::kUnsizedCut, false},
                    FaultRow{"Chunked", servers::kChunked, true},
                    FaultRow{"UnsizedClean", servers::kUnsizedClean, kTlsCloseSeen}),
    [](const testing::TestParamInfo<FaultRow>& row) { return row.param.Name; });

TEST_F(WebFetch, ABusyServerSaysWhenAndThenServes) {
    HttpClient client = ClientFor(servers::kBusyThenServed, "/UpdateContractor.exe");
    const HttpError busy = FailureOf([&] { client.Fetch(file_); });
    EXPECT_EQ(busy.Kind(), HttpFailureKind::Busy);
    EXPECT_EQ(busy.Status(), 503);
    EXPECT_EQ(busy.RetryAfterSeconds(), 1u);
    client.Fetch(file_);
    EXPECT_EQ(ReadAll(file_), Served("UpdateContractor.exe"));
}

TEST_F(WebFetch, ARetryAfterIsBoundedToAMinute) {
    HttpClient client = ClientFor(servers::kTooBusy, "/UpdateContractor.exe");
    const HttpError busy = FailureOf([&] { client.Fetch(file_); });
    EXPECT_EQ(busy.Kind(), HttpFailureKind::Busy);
    EXPECT_EQ(busy.Status(), 429);
    EXPECT_EQ(busy.RetryAfterSeconds(), kMaxRetryAfterSeconds);
}

// A server that sends the whole file and then holds the connection open, although the request
// asked for its close: the file is taken after a short wait for anything beyond it, not after
// the whole wait of the session (15 s).
TEST_F(WebFetch, AServerThatHoldsTheConnectionAfterTheFileCostsNoWholeWait) {
    HttpClient client = ClientFor(servers::kKeepsOpen, "/UpdateContractor.exe");
    client.Timeout = 15000;
    const auto started = std::chrono::steady_clock::now();
    client.Fetch(file_);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(ReadAll(file_), Served("UpdateContractor.exe"));
    EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_F(WebFetch, NobodyListeningIsNoConnection) {
    HttpClient client = ClientFor(servers::kNobodyListens, "/files/UpdateContractor.exe");
    EXPECT_EQ(FailureOf([&] { client.Fetch(file_); }).Kind(), HttpFailureKind::Connect);
}

// Through a proxy the URL names the server by its address, which the proxy reaches without a
// look-up of its own. Wine's check of a certificate's names knows no addresses, so the server's
// key is pinned: the tunnel is what these rows test.
HttpClient ProxiedClient(const char* proxy, const std::string& target) {
    HttpClient client;
    client.Url = *ReadHttpsUrl(std::string("https://") + servers::kGood + target).Url;
    client.Timeout = 5000;
    client.KeyPins = Utf8ToWide(test::ReadPin(kState / "tls" / "server.pin"));
    client.Proxy = HttpProxyAddress{proxy, false, 3128};
    return client;
}

TEST_F(WebFetch, ThroughTheProxysTunnel) {
    const LogOf log(servers::kProxy);
    HttpClient client = ProxiedClient(servers::kProxy, "/auth/UpdateContractor.exe");
    WithCredentials(client);
    client.Fetch(file_);
    EXPECT_EQ(ReadAll(file_), Served("UpdateContractor.exe"));
    EXPECT_EQ(client.Hops()[0].Proxy, std::string(servers::kProxy) + ":3128");
    EXPECT_NE(log.Added().find(std::string("CONNECT ") + servers::kGood + ":443"),
              std::string::npos);
}

TEST_F(WebFetch, AProxyThatRefusesTheTunnelOrIsNotThereIsNoConnection) {
    HttpClient refusing = ProxiedClient(servers::kProxyRefusing, "/files/UpdateContractor.exe");
    const HttpError refused = FailureOf([&] { refusing.Fetch(file_); });
    EXPECT_EQ(refused.Kind(), HttpFailureKind::Connect);
    EXPECT_EQ(refused.Status(), 403);
    EXPECT_NE(std::wstring(refused.Message()).find(Utf8ToWide(servers::kProxyRefusing)),
              std::wstring::npos);

    HttpClient absent = ProxiedClient(servers::kNobodyListens, "/files/UpdateContractor.exe");
    const HttpError unreachable = FailureOf([&] { absent.Fetch(file_); });
    EXPECT_EQ(unreachable.Kind(), HttpFailureKind::Connect);
    EXPECT_NE(std::wstring(unreachable.Message()).find(Utf8ToWide(servers::kNobodyListens)),
              std::wstring::npos);
}

// Everything the client sent through the recording proxy: the CONNECT in clear, then only TLS.
TEST_F(WebFetch, ThePasswordIsNeverOnTheWireInClear) {
    const LogOf log(servers::kRecorder, ".wire");
    HttpClient client = ProxiedClient(servers::kRecorder, "/auth/UpdateContractor.exe");
    WithCredentials(client);
    client.Fetch(file_);
    EXPECT_EQ(ReadAll(file_), Served("UpdateContractor.exe"));
    const std::string wire = log.Added();
    EXPECT_NE(wire.find(std::string("CONNECT ") + servers::kGood + ":443 HTTP/1.1"),
              std::string::npos);
    EXPECT_EQ(wire.find(servers::kPassword), std::string::npos);
    const std::string basic = BasicCredentials(servers::kWideUser, servers::kWidePassword);
    EXPECT_EQ(wire.find(basic.substr(6)), std::string::npos);
    EXPECT_EQ(wire.find("Authorization"), std::string::npos);
}

// The exchange of a logon's tokens, as Negotiate and NTLM run it: the system's security support
// provider cannot be had natively, and Wine's needs a domain; this stands in with a scheme of the
// test proxy's own ("Test"), so that the tunnel's side of the exchange is what is tested.
class TestLogon final : public ProxyAuthenticator {
  public:
    [[nodiscard]] std::vector<std::string> Schemes() const override {
        return {"Negotiate", "Test"};
    }
    [[nodiscard]] std::optional<std::string> Respond(std::string_view scheme,
                                                     std::string_view challenge) override {
        calls.push_back(std::string(scheme) + " " + std::string(challenge));
        if (challenge.empty()) {
            return "dG9rZW4=";  // "token"
        }
        if (challenge == "Y2hhbGxlbmdl") {      // "challenge"
            return "YW5zd2VyOmNoYWxsZW5nZQ==";  // "answer:challenge"
        }
        return std::nullopt;
    }
    std::vector<std::string> calls;
};

TEST_F(WebFetch, AProxyThatAsksForALogonGetsItsTokensOnOneConnection) {
    const LogOf log(servers::kLogonProxy, ".wire");
    HttpClient client = ProxiedClient(servers::kLogonProxy, "/files/UpdateContractor.exe");
    TestLogon logon;
    client.ProxyLogon = &logon;
    client.Fetch(file_);
    EXPECT_EQ(ReadAll(file_), Served("UpdateContractor.exe"));
    EXPECT_EQ(logon.calls, (std::vector<std::string>{"Test ", "Test Y2hhbGxlbmdl"}));
    const std::string wire = log.Added();
    EXPECT_NE(wire.find("Proxy-Authorization: Test YW5zd2VyOmNoYWxsZW5nZQ=="), std::string::npos);
    EXPECT_EQ(wire.find("Basic"), std::string::npos);
}

TEST_F(WebFetch, ALogonThatCannotBeGivenIsNoConnection) {
    const struct {
        const char* proxy;
        const wchar_t* says;
    } cases[] = {
        {servers::kLogonProxyCloses, L"ends the connection"},
        {servers::kLogonProxyBasic, L"offers no scheme"},
    };
    for (const auto& c : cases) {
        HttpClient client = ProxiedClient(c.proxy, "/files/UpdateContractor.exe");
        TestLogon logon;
        client.ProxyLogon = &logon;
        const HttpError error = FailureOf([&] { client.Fetch(file_); });
        EXPECT_EQ(error.Kind(), HttpFailureKind::Connect) << c.proxy;
        EXPECT_EQ(error.Status(), 407) << c.proxy;
        EXPECT_NE(std::wstring(error.Message()).find(c.says), std::wstring::npos)
            << WideToUtf8(error.Message());
    }
    // Without a logon to give, a 407 is a refusal that names the proxy.
    HttpClient plain = ProxiedClient(servers::kLogonProxy, "/files/UpdateContractor.exe");
    const HttpError refused = FailureOf([&] { plain.Fetch(file_); });
    EXPECT_EQ(refused.Status(), 407);
    EXPECT_NE(std::wstring(refused.Message()).find(Utf8ToWide(servers::kLogonProxy)),
              std::wstring::npos);
}

}  // namespace
}  // namespace kestrin
