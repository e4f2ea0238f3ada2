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

// What a client may spend besides its own download: the first pass and the last round of tries
// around the retry window are tries on loopback, each refused, closed before its greeting or let
// in at once, so far below the 15 s that one silent server may take; this leaves room for a
// loaded machine (and the sanitizers) without hiding a walk that overstays its window.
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

    const std::chrono::milliseconds bound{kBusyRetryWindowMs};
    for (std::size_t i = 0; i < run.Clients.size(); ++i) {
        const test::FarmClient& client = run.Clients[i];
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_TRUE(client.Exact) << client.Error;
        EXPECT_LE(client.Took - client.Download, bound + kLoopbackTries)
            << "took " << client.Took.count() << " ms, its download " << client.Download.count()
            << " ms";
    }
    EXPECT_EQ(run.ExactCopies(), kClients);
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
