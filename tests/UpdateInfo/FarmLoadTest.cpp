// A rush of machines updating at once: 240 clients started together, each walking the one name of
// a farm as the update run does, against ProFTPD servers that admit a bounded number of sessions
// and send each download slowly enough that sessions overlap (tests/servers/load-servers, fixture
// load_servers). Every client must end with the exact file, and none may wait past the bound of
// a walk: the busy servers' retry window besides its own download.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "UpdateInfo/ServerWalk.h"
#include "tests/UpdateInfo/FarmLoad.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"

namespace kestrin {
namespace {

namespace servers = test::servers::load;  // the address table, tests/servers/addresses

constexpr int kClients = 240;

// What a client may spend besides its own download and the retry window: the first pass and the
// last round of tries around the window are tries on loopback, each refused, closed before its
// greeting or a login; a rush of 240 logins at once slows each to a few seconds, which this
// allows for (and the sanitizers), still far below what a walk that overstays its window shows.
constexpr std::chrono::milliseconds kLoopbackTries{10000};

std::vector<IpAddress> Addresses(const std::vector<const char*>& texts) {
    std::vector<IpAddress> addresses;
    for (const char* text : texts) {
        const std::optional<IpAddress> address = ParseIp(Utf8ToWide(text));
        EXPECT_TRUE(address) << text;
        if (address) {
            addresses.push_back(*address);
        }
    }
    return addresses;
}

// Runs the clients against `addresses` and checks what every load run must show: each client
// holds the exact file, within the bound. Returns the run for the case's own checks.
test::FarmRun RunWithinBound(const std::vector<const char*>& addresses) {
    const ScratchFolder out = test::NewScratchFolder(L"kestrin-load-");
    test::FarmLoad load;
    load.Clients = kClients;
    load.Addresses = Addresses(addresses);
    load.Login.ServerUser = servers::kWideUser;
    load.Login.ServerPassword = servers::kWidePassword;
    load.Login.ServerSite = servers::kWideSite;
    load.Served = std::filesystem::path(KESTRIN_LOAD_STATE) / "root" / servers::kSite / "Updates" /
                  "UpdateContractor.exe";
    load.Out = out.Path();
    const test::FarmRun run = test::RunFarmClients(load);
    std::printf("%s\n", run.Figures().c_str());

    // Failures are told for the first few clients only: a fault meets most of 240 alike.
    const std::chrono::milliseconds bound =
        std::chrono::milliseconds(kBusyRetryWindowMs) + kLoopbackTries;
    int late = 0;
    std::string told;
    for (std::size_t i = 0; i < run.Clients.size(); ++i) {
        const test::FarmClient& client = run.Clients[i];
        const bool inTime = client.Took - client.Download <= bound;
        late += inTime ? 0 : 1;
        if ((!client.Exact || !inTime) && told.size() < 1000) {
            told += "client " + std::to_string(i) +
                    (client.Exact ? "" : ": no exact copy, " + client.Error) + ": took " +
                    std::to_string(client.Took.count()) + " ms, its download " +
                    std::to_string(client.Download.count()) + " ms\n";
        }
    }
    EXPECT_EQ(run.ExactCopies(), kClients) << told;
    EXPECT_EQ(late, 0) << "clients past " << bound.count() << " ms besides their download\n"
                       << told;
    return run;
}

// One name, four addresses: three servers admitting 100 sessions each and one where nothing
// listens, which costs each client that meets it a refused connection, not its run.
TEST(FarmLoad, EveryClientOfAFarmGetsTheFileWithinTheBound) {
    RunWithinBound({servers::kFarmA, servers::kFarmDown, servers::kFarmB, servers::kFarmC});
}

// One server admitting 60 sessions: most of the rush is turned away at first and must come back
// within the retry window.
TEST(FarmLoad, EveryClientTurnedAwayByAServerAloneGetsTheFileWithinTheBound) {
    const test::FarmRun run = RunWithinBound({servers::kFarmAlone});
    EXPECT_GT(run.TurnedAway(), 0) << "the server never turned a client away: the run shows "
                                      "nothing of a busy server";
}

}  // namespace
}  // namespace kestrin
