// The client against vsftpd, a second real server beside ProFTPD (whose exchange FtpClientTest
// covers): a server of different make, with its own reply texts, data-port handling and no HOST
// command.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "Platform/Ftp/FtpClient.h"
#include "StrLib/StrLib.h"
#include "tests/support/FtpTestSupport.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"

namespace kestrin {
namespace {

namespace servers = test::servers::ftp;  // the address table, tests/servers/addresses

using test::NewScratchFolder;
using test::ServerUpdates;

// tests/servers/ftp-servers runs vsftpd on two addresses; each log holds every command and reply.

void Configure(FtpClient& client, const char* address, const std::wstring& site, bool passive) {
    test::ConfigureTestClient(client, address, passive);
    client.ServerHOST = site;
}

class VsftpdFiles : public testing::TestWithParam<bool> {};

TEST_P(VsftpdFiles, ArriveByteForByte) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    FtpClient client;
    Configure(client, servers::kVsftpd, test::kSite, GetParam());
    client.Connect();
    ASSERT_TRUE(client.Connected());
    client.ChangeDir(L"kestrin/Updates/");
    for (const char* name : {"empty.bin", "UpdateContractor.exe", "large.bin"}) {
        const auto local = dir.Path() / name;
        client.Get(Utf8ToWide(name), local, true, false);
        EXPECT_TRUE(test::SameContent(local, ServerUpdates() / name)) << name;
    }
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
}

INSTANTIATE_TEST_SUITE_P(Modes, VsftpdFiles, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& mode) {
                             return mode.param ? "Passive" : "Active";
                         });

// One line of vsftpd's protocol log: "<date> [pid N] [user] FTP command: Client "a", "TEXT"".
struct LogLine {
    std::string Pid;
    bool Command = false;  // a command, else a reply or another event
    std::string Text;      // the quoted command or reply
};

LogLine ParseLogLine(const std::string& line) {
    LogLine result;
    const std::size_t pid = line.find("[pid ");
    if (pid != std::string::npos) {
        result.Pid = line.substr(pid + 5, line.find(']', pid) - pid - 5);
    }
    result.Command = line.find("FTP command:") != std::string::npos;
    const std::size_t open = line.find(", \"");
    if (open != std::string::npos && line.size() >= open + 4 && line.back() == '"') {
        result.Text = line.substr(open + 3, line.size() - open - 4);
    }
    return result;
}

// The lines of one session of vsftpd's log, from the HOST command naming `site` on. vsftpd may
// write a line a moment after sending it, so this waits up to two seconds for `until` to be
// logged by that session.
std::vector<LogLine> SessionFromHost(const std::string& site, const std::string& until) {
    const std::string path =
        (test::ServerState() / "logs" / (std::string(servers::kVsftpdLogged) + ".log")).string();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<LogLine> session;
    for (;;) {
        session.clear();
        std::ifstream in(path, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            const LogLine parsed = ParseLogLine(line);
            if (session.empty() && !(parsed.Command && parsed.Text == "HOST " + site)) {
                continue;
            }
            if (session.empty() || parsed.Pid == session.front().Pid) {
                session.push_back(parsed);
            }
        }
        for (const LogLine& entry : session) {
            if (entry.Text == until || std::chrono::steady_clock::now() > deadline) {
                return session;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return session;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST(Vsftpd, RefusesHostAndTheLoginGoesOnOnTheSameConnection) {
    // A site name of this test alone finds its session in the server's log.
    std::random_device random;
    const std::string site = "kestrin-" + std::to_string(random());
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    FtpClient client;
    Configure(client, servers::kVsftpdLogged, Utf8ToWide(site), true);
    client.Connect();
    ASSERT_TRUE(client.Connected());
    client.ChangeDir(L"kestrin/Updates/");
    client.Get(L"UpdateContractor.exe", dir.Path() / "UpdateContractor.exe", true, false);
    EXPECT_TRUE(test::SameContent(dir.Path() / "UpdateContractor.exe",
                                  ServerUpdates() / "UpdateContractor.exe"));
    client.Disconnect();

    // The process that answered HOST also took USER and PASS: the same connection.
    const std::vector<LogLine> session = SessionFromHost(site, "PASS <password>");
    ASSERT_GE(session.size(), 5U);
    EXPECT_FALSE(session[1].Command);
    ASSERT_GE(session[1].Text.size(), 1U);
    EXPECT_TRUE(session[1].Text[0] == '4' || session[1].Text[0] == '5')
        << "HOST was answered with " << session[1].Text;
    EXPECT_TRUE(session[2].Command);
    EXPECT_EQ(session[2].Text, "USER U");
    EXPECT_EQ(session[4].Text, "PASS <password>");
}

}  // namespace
}  // namespace kestrin
