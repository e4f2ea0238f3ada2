// The client with TLS required against real servers with TLS required (tests/servers/tls-servers):
// ProFTPD with mod_tls and vsftpd, both requiring every data connection to resume the control
// connection's session, certificates refused for each reason, a server without TLS, and a TLS
// server whose data connections end in every way the client must tell apart. The machine's
// trusted roots are OpenSSL's default file, which the tests point at the fixture's test root.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Ftp/FtpClient.h"
#include "StrLib/StrLib.h"
#include "tests/support/FtpTestSupport.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"

namespace kestrin {
namespace {

namespace servers = test::servers::tls;  // the address table, tests/servers/addresses

using test::CommandLog;
using test::NewScratchFolder;
using test::ServerUpdates;

std::filesystem::path Material() {
    return test::ServerState() / "tls";
}

std::wstring PinOf(const std::string& stem) {
    return Utf8ToWide(test::ReadPin(Material() / (stem + ".pin")));
}

// OpenSSL's default trusted roots, the machine's, are the fixture's test root for this program.
class TrustTestRoot : public testing::Environment {
  public:
    void SetUp() override {
        ASSERT_EQ(setenv("SSL_CERT_FILE", (Material() / "ca.pem").c_str(), 1), 0);
        ASSERT_EQ(setenv("SSL_CERT_DIR", (Material() / "no-such-folder").c_str(), 1), 0);
    }
};
[[maybe_unused]] testing::Environment* const kTrust =
    testing::AddGlobalTestEnvironment(new TrustTestRoot);

void Configure(FtpClient& client, const std::string& address, bool passive,
               const std::wstring& pins = L"") {
    test::ConfigureTestClient(client, address, passive);
    client.Security = FtpSecurity::TlsRequired;
    client.TlsServerName = test::kSite;
    client.TlsKeyPins = pins;
}

struct ServerMode {
    const char* Name;
    const char* Address;
    bool Passive;
};

class SecureFiles : public testing::TestWithParam<ServerMode> {};

// ProFTPD and vsftpd refuse a data connection that does not resume the control connection's
// session, so every file arriving from them shows the resumption as much as the encryption.
// pure-ftpd and pyftpdlib name no size in their 150 reply: their files are judged by SIZE.
TEST_P(SecureFiles, ArriveByteForByte) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    FtpClient client;
    Configure(client, GetParam().Address, GetParam().Passive);
    client.Connect();
    ASSERT_TRUE(client.Connected());
    const TlsPeer peer = client.TlsInfo();
    EXPECT_EQ(peer.Trust, TlsTrust::Chain);
    EXPECT_EQ(peer.Refusal, TlsRefusal::None);
    EXPECT_TRUE(peer.Version == L"TLSv1.2" || peer.Version == L"TLSv1.3")
        << WideToUtf8(peer.Version);
    EXPECT_EQ(peer.KeyPin, PinOf("server"));
    EXPECT_NE(peer.Subject.find(L"CN=kestrin"), std::wstring::npos);
    EXPECT_NE(peer.Issuer.find(L"CN=Kestrin Test Root CA"), std::wstring::npos);
    client.ChangeDir(L"kestrin/Updates/");
    for (const char* name : {"empty.bin", "UpdateContractor.exe", "large.bin"}) {
        const auto local = dir.Path() / name;
        client.Get(Utf8ToWide(name), local, true, false);
        EXPECT_TRUE(test::SameContent(local, ServerUpdates() / name)) << name;
    }
    client.Disconnect();
}

INSTANTIATE_TEST_SUITE_P(ReuseRequired, SecureFiles,
                         testing::Values(ServerMode{"ProftpdPassive", servers::kProftpd, true},
                                         ServerMode{"ProftpdActive", servers::kProftpd, false},
                                         ServerMode{"VsftpdPassive", servers::kVsftpd, true},
                                         ServerMode{"VsftpdActive", servers::kVsftpd, false},
                                         ServerMode{"PureFtpdPassive", servers::kPureFtpd, true},
                                         ServerMode{"PureFtpdActive", servers::kPureFtpd, false},
                                         ServerMode{"PyftpdlibPassive", servers::kPyftpdlib, true},
                                         ServerMode{"PyftpdlibActive", servers::kPyftpdlib, false}),
                         [](const testing::TestParamInfo<ServerMode>& entry) {
                             return entry.param.Name;
                         });

TEST(SecureLogin, CommandsInOrderWithTheLoginAfterTheHandshake) {
    CommandLog log(servers::kProftpd);
    FtpClient client;
    Configure(client, servers::kProftpd, true);
    client.Connect();
    client.Disconnect();
    EXPECT_EQ(log.Lines("QUIT"),
              (std::vector<std::string>{"HOST kestrin", "AUTH TLS", "PBSZ 0", "PROT P", "USER U",
                                        "PASS (hidden)", "TYPE I", "QUIT"}));
}

// Over TLS the size is asked on the protected control connection before the data connection is
// set up; a plain session asks nothing of it (its exchange is the one the other tests assert).
TEST(SecureTransfer, AsksTheSizeBeforeTheDataConnection) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        CommandLog log(servers::kProftpd);
        FtpClient client;
        Configure(client, servers::kProftpd, passive);
        client.Connect();
        client.ChangeDir(L"kestrin/Updates/");
        client.Get(L"UpdateContractor.exe", dir.Path() / "u.exe", true, false);
        client.Disconnect();
        const std::vector<std::string> lines = log.Lines("QUIT");
        ASSERT_GE(lines.size(), 4U);
        EXPECT_EQ(lines[lines.size() - 4], "SIZE UpdateContractor.exe");
        EXPECT_EQ(lines[lines.size() - 3].substr(0, 4), passive ? "EPSV" : "EPRT");
        EXPECT_EQ(lines[lines.size() - 2], "RETR UpdateContractor.exe");
    }
    CommandLog plainLog(servers::kPlainSessions);
    FtpClient plain;
    Configure(plain, servers::kPlainSessions, true);
    plain.Security = FtpSecurity::Plain;
    plain.Connect();
    plain.ChangeDir(L"kestrin/Updates/");
    plain.Get(L"UpdateContractor.exe", dir.Path() / "p.exe", true, false);
    plain.Disconnect();
    for (const std::string& line : plainLog.Lines("QUIT")) {
        EXPECT_NE(line.substr(0, 4), "SIZE");
    }
}

// Each refused server: the attempt fails, the reason is known, and the server heard nothing
// after AUTH TLS (the login is never sent to a server that was not accepted). The server is
// judged once the handshake is done, so the server saw the handshake succeed and then the
// connection end.
struct Refusal {
    const char* Name;
    const char* Address;
    const char* PinStem;  // empty: no pin
    TlsRefusal Expected;
};

class RefusedServers : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedServers, HearNothingAfterAuth) {
    const Refusal& row = GetParam();
    CommandLog log(row.Address);
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    FtpClient client;
    Configure(client, row.Address, true, *row.PinStem ? PinOf(row.PinStem) : L"");
    EXPECT_THROW(client.Connect(), FtpError);
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.TlsInfo().Refusal, row.Expected);
    EXPECT_EQ(client.TlsInfo().Trust, TlsTrust::None);
    // ProFTPD logs AUTH TLS once its handshake has succeeded. The server may log a moment late:
    // anything after AUTH would show by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"HOST kestrin", "AUTH TLS"}));
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, RefusedServers,
    testing::Values(Refusal{"WrongName", servers::kWrongName, "", TlsRefusal::Name},
                    Refusal{"UntrustedRoot", servers::kUntrusted, "", TlsRefusal::UntrustedRoot},
                    Refusal{"Expired", servers::kExpired, "", TlsRefusal::Expired},
                    Refusal{"OwnCertificateWithoutPin", servers::kOwnCertificate, "",
                            TlsRefusal::UntrustedRoot},
                    Refusal{"WrongPin", servers::kProftpd, "own", TlsRefusal::Pin}),
    [](const testing::TestParamInfo<Refusal>& entry) { return entry.param.Name; });

// With a pin the key alone decides: a server's own certificate, or one for another name.
struct Pinned {
    const char* Name;
    const char* Address;
    const char* PinStem;
};

class PinnedServers : public testing::TestWithParam<Pinned> {};

TEST_P(PinnedServers, AreAcceptedByTheirKey) {
    const Pinned& row = GetParam();
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    FtpClient client;
    Configure(client, row.Address, true, PinOf(row.PinStem));
    client.Connect();
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.TlsInfo().Trust, TlsTrust::Pin);
    EXPECT_EQ(client.TlsInfo().KeyPin, PinOf(row.PinStem));
    client.ChangeDir(L"kestrin/Updates/");
    client.Get(L"UpdateContractor.exe", dir.Path() / "UpdateContractor.exe", true, false);
    EXPECT_TRUE(test::SameContent(dir.Path() / "UpdateContractor.exe",
                                  ServerUpdates() / "UpdateContractor.exe"));
}

INSTANTIATE_TEST_SUITE_P(Keys, PinnedServers,
                         testing::Values(Pinned{"OwnCertificate", servers::kOwnCertificate, "own"},
                                         Pinned{"OtherName", servers::kWrongName, "wrong-name"},
                                         Pinned{"TrustedChainToo", servers::kProftpd, "server"}),
                         [](const testing::TestParamInfo<Pinned>& entry) {
                             return entry.param.Name;
                         });

// A wrong name is told with the name sent and the names the certificate carries.
TEST(SecureLogin, AWrongNameIsDescribedWithBothNames) {
    FtpClient client;
    Configure(client, servers::kWrongName, true);
    EXPECT_THROW(client.Connect(), FtpError);
    const TlsPeer peer = client.TlsInfo();
    EXPECT_EQ(peer.Refusal, TlsRefusal::Name);
    EXPECT_EQ(peer.CertificateNames, (std::vector<std::wstring>{L"elsewhere.invalid"}));
    EXPECT_NE(DescribeTls(peer).find(L"not valid for the server name 'kestrin' (ServerSite); "
                                     L"the certificate is for 'elsewhere.invalid'"),
              std::wstring::npos)
        << WideToUtf8(DescribeTls(peer));
}

// ProFTPD breaks off a handshake whose server name is not the site that HOST chose: the failure
// names the server name that was sent.
TEST(SecureLogin, AHandshakeTheServerRefusesNamesTheServerNameSent) {
    CommandLog log(servers::kProftpd);
    FtpClient client;
    Configure(client, servers::kProftpd, true);
    client.TlsServerName = L"elsewhere.invalid";
    try {
        client.Connect();
        ADD_FAILURE() << "connected";
    } catch (const FtpError& error) {
        EXPECT_NE(error.Message().find(L"sent ServerSite 'elsewhere.invalid' as the server name"),
                  std::wstring::npos)
            << WideToUtf8(error.Message());
    }
    EXPECT_EQ(client.TlsInfo().Refusal, TlsRefusal::None);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"HOST kestrin"}));
}

TEST(SecureLogin, AServerWithoutTlsNeverReceivesTheUser) {
    CommandLog log(servers::kWithoutTls);
    FtpClient client;
    Configure(client, servers::kWithoutTls, true);
    try {
        client.Connect();
        ADD_FAILURE() << "connected without TLS";
    } catch (const FtpError& error) {
        EXPECT_GE(error.ReplyCode(), 500);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.Lines("AUTH TLS"), (std::vector<std::string>{"HOST kestrin", "AUTH TLS"}));
}

TEST(SecureLogin, TextAfterTheServersAcceptanceIsRefused) {
    CommandLog log(servers::kTextAfter234);
    FtpClient client;
    Configure(client, servers::kTextAfter234, true);
    EXPECT_THROW(client.Connect(), FtpError);
    EXPECT_FALSE(client.Connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.Lines("AUTH TLS"), (std::vector<std::string>{"HOST kestrin", "AUTH TLS"}));
}

TEST(SecureLogin, MalformedSettingsContactNoServer) {
    struct Row {
        const char* Name;
        FtpSecurity Security;
        const wchar_t* Pins;
        std::wstring ServerName;
    };
    for (const Row& row : {Row{"malformed mode", FtpSecurity::Malformed, L"", test::kSite},
                           Row{"short pin", FtpSecurity::TlsRequired, L"abc", test::kSite},
                           Row{"pin with plain FTP", FtpSecurity::Plain, L"xyz", test::kSite},
                           // The TLS layer refuses such a name itself, whatever read the settings.
                           Row{"server name with a NUL", FtpSecurity::TlsRequired, L"",
                               std::wstring(L"elsewhere.invalid\0kestrin", 25)},
                           Row{"server name with a line break", FtpSecurity::TlsRequired, L"",
                               L"kestrin\r\nPASS x"}}) {
        CommandLog log(servers::kProftpd);
        FtpClient client;
        Configure(client, servers::kProftpd, true, row.Pins);
        client.Security = row.Security;
        client.TlsServerName = row.ServerName;
        EXPECT_THROW(client.Connect(), FtpError) << row.Name;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(log.Lines().empty()) << row.Name;
    }
}

// Plain FTP is untouched by the TLS settings: against a server that requires TLS the login is
// refused at USER, exactly as before.
TEST(SecureLogin, PlainSettingSendsNoAuth) {
    CommandLog log(servers::kProftpd);
    FtpClient client;
    Configure(client, servers::kProftpd, true);
    client.Security = FtpSecurity::Plain;
    EXPECT_THROW(client.Connect(), FtpError);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.Lines("USER U"), (std::vector<std::string>{"HOST kestrin", "USER U"}));
}

// The bounds of plain FTP hold on a secure data connection too.
TEST(SecureTransfer, IsBoundedInSize) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    FtpClient client;
    Configure(client, servers::kProftpd, true);
    client.MaxTransferBytes = 1024 * 1024;
    client.Connect();
    client.ChangeDir(L"kestrin/Updates/");
    EXPECT_THROW(client.Get(L"large.bin", dir.Path() / "large.bin", true, false), FtpError);
    EXPECT_LE(std::filesystem::file_size(dir.Path() / "large.bin"), client.MaxTransferBytes);
}

// A secure data connection that ends without the server's TLS close is complete only when a size
// is known (the 150's, or else SIZE's), exactly that much arrived and the server reports
// completion.
struct Ending {
    const char* Name;
    const char* Address;
    bool Complete;
};

class SecureEndings : public testing::TestWithParam<Ending> {};

TEST_P(SecureEndings, AreTakenForCompleteOnlyWhenProvenSo) {
    const Ending& row = GetParam();
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    FtpClient client;
    Configure(client, row.Address, true);
    client.Connect();
    client.ChangeDir(L"kestrin/Updates/");
    const auto local = dir.Path() / "UpdateContractor.exe";
    if (row.Complete) {
        client.Get(L"UpdateContractor.exe", local, true, false);
        EXPECT_TRUE(test::SameContent(local, ServerUpdates() / "UpdateContractor.exe"));
    } else {
        EXPECT_THROW(client.Get(L"UpdateContractor.exe", local, true, false), FtpError);
    }
}

INSTANTIATE_TEST_SUITE_P(
    DataConnections, SecureEndings,
    testing::Values(Ending{"CutHalfWay", servers::kCutHalf, false},
                    Ending{"CutAtTheAnnouncedSize", servers::kCutSized, true},
                    Ending{"CutWithoutAnnouncedSize", servers::kCutUnsized, false},
                    Ending{"ClosedByTlsWithoutAnnouncedSize", servers::kCleanUnsized, true},
                    Ending{"CutAtTheSizeGivenBySize", servers::kCutUnsizedSizeKnown, true},
                    Ending{"CutShortOfTheSizeGivenBySize", servers::kCutUnsizedSizeLarger, false}),
    [](const testing::TestParamInfo<Ending>& entry) { return entry.param.Name; });

// A capture of the loopback traffic of a secure login and, for comparison, a plain one: the
// capture sees the plain password command, and never the secure one's.
TEST(SecureLogin, ThePasswordNeverCrossesTheWireInClear) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const std::string capture = (dir.Path() / "lo.pcap").string();
    const std::string errors = (dir.Path() / "tcpdump.err").string();
    const std::string pidFile = (dir.Path() / "tcpdump.pid").string();
    const std::string start = "tcpdump --immediate-mode -i lo -U -n -s 0 -w '" + capture +
                              "' 'tcp port 21 and (host " + servers::kProftpd + " or host " +
                              servers::kWithoutTls + ")' >/dev/null 2>'" + errors +
                              "' & echo $! >'" + pidFile + "'";
    ASSERT_EQ(std::system(start.c_str()), 0);
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(errors);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        if (text.find("listening on") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        FtpClient secure;
        Configure(secure, servers::kProftpd, true);
        secure.Password = servers::kWidePassword;
        secure.Connect();
        secure.Disconnect();
        FtpClient plain;
        Configure(plain, servers::kWithoutTls, true);
        plain.Security = FtpSecurity::Plain;
        plain.Connect();
        plain.Disconnect();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ifstream pidIn(pidFile);
    std::string pid;
    pidIn >> pid;
    ASSERT_FALSE(pid.empty());
    (void)std::system(
        // A program started in the background by a shell ignores SIGINT; TERM ends it too, and
        // with -U every packet is in the file already.
        ("kill -TERM " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done")
            .c_str());
    std::ifstream in(capture, std::ios::binary);
    const std::string wire{std::istreambuf_iterator<char>(in), {}};
    // Both sessions are in the capture: the secure one up to its AUTH TLS, the plain one whole.
    EXPECT_NE(wire.find("AUTH TLS\r\n"), std::string::npos);
    const std::size_t firstPass = wire.find("PASS P\r\n");
    EXPECT_NE(firstPass, std::string::npos);
    EXPECT_EQ(wire.find("PASS P\r\n", firstPass + 1), std::string::npos);
    EXPECT_EQ(wire.find("USER U\r\n"), wire.rfind("USER U\r\n"));
}

// A stop while the server takes AUTH TLS and never answers the handshake ends the login within
// moments, not at the handshake's bound: the failure is the stop's, not a connection that failed.
TEST(SecureLogin, AStopEndsAHandshakeThatIsNeverAnswered) {
    FtpClient client;
    Configure(client, servers::kHandshakeHangs, true);
    client.ConnectTimeout = 15000;
    client.ReadTimeout = 15000;
    std::stop_source stop;
    client.Stop = stop.get_token();
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        client.Connect();
        ADD_FAILURE() << "logged in without a handshake";
    } catch (const FtpError& error) {
        EXPECT_EQ(error.Kind(), FtpFailureKind::Stopped) << error.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace kestrin
