#pragma once

// Many machines updating at once: clients on threads of their own, started together, each running
// the update run's walk (FetchFromServers) with the real client against one name's addresses.
// The load tests judge what they show; bench/farm_load prints it.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Net/Socket.h"
#include "UpdateInfo/ServerSession.h"

namespace kestrin::test {

// What a farm run is given.
struct FarmLoad {
    int Clients = 0;
    // What the look-up of the one name gives, rotated by one for each client as a round-robin
    // name server rotates its answer (no name server is asked).
    std::vector<IpAddress> Addresses;
    Settings Login;                // ServerUser, ServerPassword and ServerSite of every server
    std::filesystem::path Served;  // the file the servers serve, which every copy must equal
    std::filesystem::path Out;     // where each client writes its copy (made if need be)
};

// What became of one client.
struct FarmClient {
    bool Exact = false;                    // it fetched a byte-for-byte copy of the served file
    bool TurnedAway = false;               // some server answered it busy at some try
    std::chrono::milliseconds Took{};      // from the start of all clients to the end of its walk
    std::chrono::milliseconds Download{};  // the try that carried the file, from RETR to its end
    std::string Error;  // without the file: the first address that failed it, and why
};

// What a farm run showed.
struct FarmRun {
    std::vector<FarmClient> Clients;
    std::chrono::milliseconds Total{};  // from the start of all clients to the end of the last

    [[nodiscard]] int ExactCopies() const;
    [[nodiscard]] int TurnedAway() const;
    [[nodiscard]] std::chrono::milliseconds Longest() const;
    // One line of the figures: clients, exact copies, turned away at first, longest wait, total.
    [[nodiscard]] std::string Figures() const;
};

// Runs `load.Clients` clients at once, each walking the one name "farm.invalid" (its addresses
// `load.Addresses`; the rest of `load.Login` is ignored) with the product's bounds, into a copy of
// its own under `load.Out`, compared with `load.Served` and then removed. Returns once every client
// has ended.
[[nodiscard]] FarmRun RunFarmClients(const FarmLoad& load);

}  // namespace kestrin::test
