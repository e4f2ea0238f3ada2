#include "UpdateInfo/ServerWalk.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "StrLib/StrLib.h"
#include "UpdateInfo/FailureNote.h"

namespace kestrin {
namespace {

// The pause before a round of tries at busy servers: random, so that machines turned away
// together spread out, and longer in later rounds (1 to 2 s, 1 to 3 s, then 1 to 4 s).
std::chrono::milliseconds BusyPause(int round, std::minstd_rand& random) {
    std::uniform_int_distribution<int> spread(1000, 1000 + 1000 * std::min(round, 3));
    return std::chrono::milliseconds(spread(random));
}

std::minstd_rand SeededRandom() {
    auto seed = static_cast<std::uint_fast32_t>(SteadyClock::now().time_since_epoch().count());
    try {
        seed ^= std::random_device()();
    } catch (...) {
        // The clock alone still differs between machines.
    }
    return std::minstd_rand(seed);
}

// QUIT where the connection still stands; a failure while ending it changes nothing of the try.
void DisconnectQuietly(FtpClient& IdFTP) noexcept {
    try {
        IdFTP.Disconnect();
    } catch (...) {
        // The session is over either way.
    }
}

// One try at `address`: login, updates folder, download, QUIT. Fills `server` with how far it
// got.
void TryServer(FtpClient& IdFTP, ServerTry& server, bool passiveFirst, const std::wstring& folder,
               const std::wstring& remoteName, const std::filesystem::path& localPath,
               const ServerWalkOptions& options) {
    ++server.Tries;
    IdFTP.Host = server.Address;
    server.Connect = ConnectWithFallback(IdFTP, passiveFirst);
    if (server.Connect.Connected && options.LoggedIn) {
        try {
            options.LoggedIn(IdFTP);
        } catch (...) {
            FailureNote note = NoteOfCurrentError(L"Unexpected error");
            server.Connect.Connected = false;
            server.Connect.Error = std::move(note.Message);
            server.Connect.ReplyCode = note.ReplyCode;
            DisconnectQuietly(IdFTP);
        }
    }
    if (!server.Connect.Connected) {
        server.Stage = server.Connect.Busy ? ServerStage::Busy : ServerStage::NotConnected;
        return;
    }
    try {
        IdFTP.ChangeDir(folder);
    } catch (...) {
        // Any failure here, of whatever kind, is this server's: the next one may do better.
        FailureNote note = NoteOfCurrentError(L"Unexpected error");
        server.Stage = ServerStage::FolderRefused;
        server.ReplyCode = note.ReplyCode;
        server.Error = std::move(note.Message);
        DisconnectQuietly(IdFTP);
        return;
    }
    const auto started = SteadyClock::now();
    server.Transfer = GetWithModeSwitch(IdFTP, folder, remoteName, localPath);
    server.Took =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
    server.Stage = server.Transfer.Fetched ? ServerStage::Fetched : ServerStage::NotFetched;
    DisconnectQuietly(IdFTP);
}

// Records `server`'s try in the outcome; true when it ended the walk.
bool Ended(ServerWalkOutcome& outcome, const ServerTry& server) {
    if (server.Stage == ServerStage::NotFetched || server.Stage == ServerStage::Fetched) {
        outcome.FolderReached = true;
    }
    if (server.Stage != ServerStage::Fetched) {
        return false;
    }
    outcome.Fetched = true;
    outcome.Passive = server.Transfer.Passive;
    return true;
}

}  // namespace

ServerWalkOutcome FetchFromServers(FtpClient& IdFTP, const Settings& settings, bool passiveFirst,
                                   const std::wstring& remoteName,
                                   const std::filesystem::path& localPath,
                                   const ServerWalkOptions& options) {
    ServerWalkOutcome outcome;
    const ServerAddressReading reading = ReadServerAddress(settings.ServerAddress);
    if (!reading.Problem.empty()) {
        ServerTry malformed;
        malformed.Entry = ShownServerAddress(settings.ServerAddress);
        malformed.Error = reading.Problem;
        outcome.Servers.push_back(std::move(malformed));
        return outcome;
    }
    const std::wstring folder = options.Folder.empty() ? UpdatesFolder(settings) : options.Folder;
    std::vector<IpAddress> tried;
    std::vector<std::size_t> busy;  // indexes into outcome.Servers
    // Every look-up of the walk shares one bound: a list of names that never answer must not add
    // a full bound per entry to the run. Only the time spent looking up counts against it: a name
    // after servers that took their time (a failover entry) still gets what is left.
    auto lookUpLeft = std::chrono::milliseconds(options.LookUpTimeoutMs);
    for (const ServerEntry& entry : reading.Entries) {
        if (tried.size() >= kMaxServerAddresses) {
            break;
        }
        std::vector<IpAddress> addresses;
        if (entry.Address) {
            addresses.push_back(*entry.Address);
        } else {
            const auto lookUpStart = SteadyClock::now();
            const auto spend = [&] {
                const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                    SteadyClock::now() - lookUpStart);
                lookUpLeft = std::max(lookUpLeft - spent, std::chrono::milliseconds(0));
            };
            try {
                addresses = LookUpHostWithin(options.LookUp, entry.Name, lookUpStart + lookUpLeft);
                spend();
            } catch (const SocketError& error) {
                spend();
                ServerTry unresolved;
                unresolved.Entry = entry.Text;
                unresolved.Error = error.Message();
                outcome.Servers.push_back(std::move(unresolved));
                outcome.Last = outcome.Servers.size() - 1;
                continue;
            }
        }
        for (const IpAddress& address : addresses) {
            if (std::find(tried.begin(), tried.end(), address) != tried.end()) {
                continue;
            }
            if (tried.size() >= kMaxServerAddresses) {
                break;
            }
            tried.push_back(address);
            ServerTry server;
            server.Entry = entry.Text;
            server.Address = Utf8ToWide(FormatIp(address));
            TryServer(IdFTP, server, passiveFirst, folder, remoteName, localPath, options);
            outcome.Servers.push_back(std::move(server));
            outcome.Last = outcome.Servers.size() - 1;
            if (Ended(outcome, outcome.Servers.back())) {
                return outcome;
            }
            if (outcome.Servers.back().Stage == ServerStage::Busy) {
                busy.push_back(outcome.Servers.size() - 1);
            }
        }
    }

    const Deadline retryEnd = DeadlineAfter(options.BusyRetryWindowMs);
    std::minstd_rand random = SeededRandom();
    for (int round = 1; !busy.empty(); ++round) {
        const auto pause = BusyPause(round, random);
        if (SteadyClock::now() + pause >= retryEnd) {
            break;
        }
        std::this_thread::sleep_for(pause);
        std::vector<std::size_t> stillBusy;
        for (const std::size_t index : busy) {
            TryServer(IdFTP, outcome.Servers[index], passiveFirst, folder, remoteName, localPath,
                      options);
            outcome.Last = index;
            if (Ended(outcome, outcome.Servers[index])) {
                return outcome;
            }
            if (outcome.Servers[index].Stage == ServerStage::Busy) {
                stillBusy.push_back(index);
            }
        }
        busy = std::move(stillBusy);
    }
    return outcome;
}

ServerWalkOutcome FetchRememberingMode(FtpClient& IdFTP, const Settings& settings,
                                       const std::filesystem::path& markerFile,
                                       const std::wstring& remoteName,
                                       const std::filesystem::path& localPath,
                                       const ServerWalkOptions& options) {
    ServerWalkOptions remembering = options;
    remembering.LoggedIn = [&markerFile, &options](const FtpClient& client) {
        if (options.LoggedIn) {
            options.LoggedIn(client);
        }
        SavePassiveMode(client, markerFile);
    };
    ServerWalkOutcome outcome = FetchFromServers(IdFTP, settings, RememberedPassive(markerFile),
                                                 remoteName, localPath, remembering);
    if (outcome.Fetched) {
        IdFTP.Passive = outcome.Passive;
        SavePassiveMode(IdFTP, markerFile);
    }
    return outcome;
}

}  // namespace kestrin
