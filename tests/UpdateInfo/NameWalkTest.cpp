// Host names through the system's own resolver: the look-up and the walk in a network of their
// own (tests/servers/private-network), whose names are
//   two.kestrin.test     the name server's answer: NoServer, then Serves
//   six.kestrin.test     the hosts file: ::1
//   silent.kestrin.test  the name server never answers
//   any other name       does not exist
// and whose ProFTPD servers (the set "names" of the address table) serve one file of random bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Net/Resolve.h"
#include "ProgramFolder/ProgramFiles.h"
#include "StrLib/StrLib.h"
#include "UpdateInfo/ServerWalk.h"
#include "UpdateInfo/ServerSession.h"
#include "tests/support/Files.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
namespace servers = test::servers::names;  // the address table, tests/servers/addresses
using std::chrono::steady_clock;

const fs::path kState = KESTRIN_NAMES_STATE;

std::vector<std::string> Formatted(const std::vector<IpAddress>& addresses) {
    std::vector<std::string> formatted;
    for (const IpAddress& address : addresses) {
        formatted.push_back(FormatIp(address));
    }
    return formatted;
}

TEST(SystemLookUp, GivesEveryAddressOfANameInTheResolversOrder) {
    const struct {
        const char* name;
        std::vector<std::string> addresses;
    } cases[] = {
        {"two.kestrin.test", {servers::kNoServer, servers::kServes}},
        {"six.kestrin.test", {servers::kIpv6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Formatted(LookUpHostWithin(LookUpHostNow, c.name, DeadlineAfter(15000))),
                  c.addresses);
    }
}

TEST(SystemLookUp, ANameThatDoesNotExistFailsAtOnceAndASilentOneAtTheDeadline) {
    auto start = steady_clock::now();
    try {
        (void)LookUpHostWithin(LookUpHostNow, "missing.kestrin.test", DeadlineAfter(15000));
        ADD_FAILURE() << "a name that does not exist gave addresses";
    } catch (const SocketError& error) {
        EXPECT_FALSE(error.TimedOut());
    }
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));

    // The system's resolver would wait 30 s for this name.
    start = steady_clock::now();
    try {
        (void)LookUpHostWithin(LookUpHostNow, "silent.kestrin.test", DeadlineAfter(1000));
        ADD_FAILURE() << "the silent name server answered";
    } catch (const SocketError& error) {
        EXPECT_TRUE(error.TimedOut());
    }
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
}

// The commands a server logged from byte `from` on (first words, joined by spaces), whether any
// of them is one of IPv4's data-connection commands, and EPRT's argument.
struct Session {
    std::string commands;
    bool ipv4Commands = false;
    std::string eprt;  // the argument of EPRT, if any
};

// The server writes its log as it goes: the session's QUIT may come a moment after the client has
// gone, so the log is read until it holds one (5 s at most).
Session SessionSince(const fs::path& log, std::size_t from) {
    std::string text = test::ReadAll(log);
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    while (text.find("QUIT", from) == std::string::npos && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = test::ReadAll(log);
    }
    std::istringstream lines(from < text.size() ? text.substr(from) : std::string());
    Session session;
    for (std::string line; std::getline(lines, line);) {
        const std::string command = line.substr(0, line.find(' '));
        if (!session.commands.empty()) {
            session.commands += ' ';
        }
        session.commands += command;
        session.ipv4Commands = session.ipv4Commands || command == "PASV" || command == "PORT";
        if (command == "EPRT") {
            session.eprt = line.substr(5);
        }
    }
    return session;
}

fs::path ServerLog(std::string address) {
    for (char& c : address) {
        c = c == ':' ? '-' : c;
    }
    return kState / "logs" / (address + ".log");
}

struct NameWalkRow {
    const char* name;
    std::string serverAddress;
    bool passiveFirst;
    std::vector<ServerStage> stages;
    const char* carrier;  // the address whose log shows the session that carried the file
    const char* session;
};

TEST(NameWalk, ReachesTheServerBehindAName) {
    constexpr char kPassive[] = "HOST USER PASS TYPE CWD EPSV RETR QUIT";
    constexpr char kActive[] = "HOST USER PASS TYPE CWD EPRT RETR QUIT";
    const NameWalkRow rows[] = {
        {"FirstAddressHasNoServer",
         "two.kestrin.test",
         true,
         {ServerStage::NotConnected, ServerStage::Fetched},
         servers::kServes,
         kPassive},
        {"Ipv6ByNamePassive",
         "six.kestrin.test",
         true,
         {ServerStage::Fetched},
         servers::kIpv6,
         kPassive},
        {"Ipv6ByNameActive",
         "six.kestrin.test",
         false,
         {ServerStage::Fetched},
         servers::kIpv6,
         kActive},
        {"AfterANameThatDoesNotExist",
         "missing.kestrin.test, two.kestrin.test",
         true,
         {ServerStage::NoAddress, ServerStage::NotConnected, ServerStage::Fetched},
         servers::kServes,
         kPassive},
        {"AfterANameServerThatNeverAnswers",
         std::string("silent.kestrin.test, ") + servers::kServes,
         true,
         {ServerStage::NoAddress, ServerStage::Fetched},
         servers::kServes,
         kPassive},
    };
    ServerWalkOptions options;
    options.LookUpTimeoutMs = 2000;
    for (const NameWalkRow& row : rows) {
        SCOPED_TRACE(row.name);
        const ScratchFolder dir = test::NewScratchFolder(L"kestrin-test-");
        const fs::path local = dir.Path() / "UpdateContractor.exe";
        const fs::path log = ServerLog(row.carrier);
        const std::size_t from = test::ReadAll(log).size();

        Settings settings;
        settings.ServerAddress = Utf8ToWide(row.serverAddress);
        settings.ServerUser = servers::kWideUser;
        settings.ServerPassword = servers::kWidePassword;
        settings.ServerSite = servers::kWideSite;
        FtpClient client;
        ConfigureUpdateServer(client, settings);
        const ServerWalkOutcome outcome = FetchFromServers(
            client, settings, row.passiveFirst, kUpdateContractorFileName, local, options);

        std::vector<ServerStage> stages;
        for (const ServerTry& server : outcome.Servers) {
            stages.push_back(server.Stage);
        }
        EXPECT_EQ(stages, row.stages);
        ASSERT_TRUE(outcome.Fetched);
        EXPECT_EQ(outcome.Servers.back().Address, Utf8ToWide(row.carrier));
        EXPECT_TRUE(test::ReadAll(local) == test::ReadAll(kState / "served" / "random.bin"))
            << "the copy differs from the served file";
        const Session session = SessionSince(log, from);
        EXPECT_EQ(session.commands, row.session);
        // An IPv6 session speaks the extended commands alone and names its family.
        EXPECT_FALSE(session.ipv4Commands && row.carrier == std::string(servers::kIpv6));
        if (!row.passiveFirst) {
            EXPECT_TRUE(session.eprt.starts_with("|2|::1|")) << session.eprt;
        }
    }
}

}  // namespace
}  // namespace kestrin
