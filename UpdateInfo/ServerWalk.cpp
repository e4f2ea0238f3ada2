#include "UpdateInfo/ServerWalk.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include "StrLib/StrLib.h"
#include "UpdateInfo/FailureNote.h"
#include "UpdateInfo/FtpSource.h"
#include "UpdateInfo/HttpsSource.h"
#include "UpdateInfo/ServerSession.h"

namespace kestrin {
namespace {

// The pause before a round of tries at busy servers: random, so that machines turned away
// together spread out, and longer in later rounds (1 to 2 s, 1 to 3 s, then 1 to 4 s).
std::chrono::milliseconds BusyPause(int round, std::minstd_rand& random) {
    std::uniform_int_distribution<int> spread(1000, 1000 + 1000 * std::min(round, 3));
    return std::chrono::milliseconds(spread(random));
}

// Waits `pause`, or less when `stop` is asked for meanwhile; true when the whole pause passed.
bool PauseUnlessStopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> held(lock);
    (void)wake.wait_for(held, stop, pause, [] { return false; });
    return !stop.stop_requested();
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

// One try at `server`'s address from `entry`: login, updates folder, download, end. Fills
// `server` with how far it got.
void TryServer(UpdateSource& source, const ServerEntry& entry, const IpAddress& address,
               ServerTry& server, const std::wstring& folder, const std::wstring& remoteName,
               const std::filesystem::path& localPath, const ServerWalkOptions& options) {
    ++server.Tries;
    server.Connect = source.Connect(entry, address, server.Details);
    if (server.Connect.Connected && options.LoggedIn) {
        try {
            options.LoggedIn();
        } catch (...) {
            FailureNote note = NoteOfCurrentError(L"Unexpected error");
            server.Connect.Connected = false;
            server.Connect.Error = std::move(note.Message);
            server.Connect.ReplyCode = note.ReplyCode;
            source.End();
        }
    }
    if (!server.Connect.Connected) {
        server.Stage = server.Connect.Busy ? ServerStage::Busy : ServerStage::NotConnected;
        return;
    }
    SourceFolder entered = source.EnterFolder(folder);
    if (!entered.Entered) {
        server.Stage = ServerStage::FolderRefused;
        server.ReplyCode = entered.ReplyCode;
        server.Error = std::move(entered.Error);
        source.End();
        return;
    }
    const auto started = SteadyClock::now();
    server.Transfer = source.Fetch(remoteName, localPath, options.Progress, server.Details);
    server.Took =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started) +
        server.Transfer.TookBefore;
    server.Stage = server.Transfer.Fetched ? ServerStage::Fetched : ServerStage::NotFetched;
    source.End();
}

// Records `server`'s try in the outcome; true when it ended the walk: the file arrived, or the
// caller's stop came before it did. A try that ends once the stop is asked for is the stop's,
// whatever else it met: its waits ended at the stop, and the walk ends there.
bool Ended(ServerWalkOutcome& outcome, ServerTry& server, const std::stop_token& stop) {
    if (server.Stage == ServerStage::NotFetched || server.Stage == ServerStage::Fetched) {
        outcome.FolderReached = true;
    }
    if (server.Stage == ServerStage::Fetched) {
        outcome.Fetched = true;
        return true;
    }
    if (stop.stop_requested()) {
        server.Stopped = true;
        server.Connect.NoConnection = false;
        return true;
    }
    return false;
}

// Host names are compared without case, as the name system does.
std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// An address tried, with the entry and the source it came from, for a busy server's next round.
struct Tried {
    std::size_t Index;  // into ServerWalkOutcome::Servers
    const ServerEntry* Entry;
    IpAddress Address;
    UpdateSource* Source;
};

// What tells two tries apart: the address, and for a web folder its URL too, since two folders
// on one server are two sources of the file.
struct TriedKey {
    std::string Url;
    IpAddress Address;
    friend bool operator==(const TriedKey&, const TriedKey&) = default;
};

// The pause before a round: the spread one, or longer where a busy server asked for longer.
std::chrono::milliseconds RoundPause(std::chrono::milliseconds spread,
                                     const std::vector<Tried>& busy,
                                     const ServerWalkOutcome& outcome) {
    std::uint64_t askedSeconds = 0;
    for (const Tried& again : busy) {
        askedSeconds =
            std::max(askedSeconds, outcome.Servers[again.Index].Connect.RetryAfterSeconds);
    }
    return std::max(spread,
                    std::chrono::milliseconds(static_cast<std::int64_t>(askedSeconds) * 1000));
}

}  // namespace

std::wstring UpdateSource::ShownAddress(const IpAddress& address) const {
    return Utf8ToWide(FormatIp(address));
}

ServerWalkOutcome FetchFromSources(const SourceFor& sourceFor, const Settings& settings,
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
    std::vector<TriedKey> tried;
    std::vector<std::string> lookedUp;  // the names met, in lower case
    std::vector<Tried> busy;
    // Every look-up of the walk shares one bound: a list of names that never answer must not add
    // a full bound per entry to the run. Only the time spent looking up counts against it: a name
    // after servers that took their time (a failover entry) still gets what is left. The sources
    // look up through it, at the walk's turn and during their tries.
    SharedLookUps lookUps(options.LookUp, std::chrono::milliseconds(options.LookUpTimeoutMs),
                          options.Stop);
    for (const ServerEntry& entry : reading.Entries) {
        if (tried.size() >= kMaxServerAddresses) {
            break;
        }
        if (options.Stop.stop_requested()) {
            return outcome;
        }
        UpdateSource* const source = sourceFor(entry);
        if (source == nullptr) {
            ServerTry unserved;
            unserved.Entry = entry.Text;
            unserved.Error = L"No source serves this entry";
            outcome.Servers.push_back(std::move(unserved));
            outcome.Last = outcome.Servers.size() - 1;
            continue;
        }
        // A name is looked up once, however often it is written: its addresses have had their
        // turn. And once the look-ups have used their time, a look-up could only time out (and
        // leave its thread behind): a name whose turn comes then is not looked up at all.
        // A web folder's host is the web source's to look up (or its proxy's): two folders on
        // one host are two entries.
        const bool named = !entry.Address && !entry.Url;
        const std::string name = named ? LowerAscii(entry.Name) : std::string();
        if (named) {
            if (std::find(lookedUp.begin(), lookedUp.end(), name) != lookedUp.end()) {
                continue;
            }
            if (lookUps.Left() <= std::chrono::milliseconds(0)) {
                ServerTry unresolved;
                unresolved.Entry = entry.Text;
                unresolved.Error =
                    L"Not looked up: the look-ups of this run had used their time before its turn";
                outcome.Servers.push_back(std::move(unresolved));
                outcome.Last = outcome.Servers.size() - 1;
                continue;
            }
            lookedUp.push_back(name);
        }
        std::vector<IpAddress> addresses;
        {
            try {
                addresses = source->LookUp(entry, lookUps);
            } catch (const SocketError& error) {
                ServerTry unresolved;
                unresolved.Entry = entry.Text;
                unresolved.Error = error.Message();
                unresolved.Stopped = error.Stopped();
                outcome.Servers.push_back(std::move(unresolved));
                outcome.Last = outcome.Servers.size() - 1;
                if (error.Stopped()) {
                    return outcome;
                }
                continue;
            }
        }
        for (const IpAddress& address : addresses) {
            const TriedKey key{entry.Url ? entry.Url->Text() : std::string(), address};
            if (std::find(tried.begin(), tried.end(), key) != tried.end()) {
                continue;
            }
            if (tried.size() >= kMaxServerAddresses) {
                break;
            }
            if (options.Stop.stop_requested()) {
                return outcome;
            }
            tried.push_back(key);
            ServerTry server;
            server.Entry = entry.Text;
            server.Address = source->ShownAddress(address);
            TryServer(*source, entry, address, server, folder, remoteName, localPath, options);
            outcome.Servers.push_back(std::move(server));
            outcome.Last = outcome.Servers.size() - 1;
            if (Ended(outcome, outcome.Servers.back(), options.Stop)) {
                return outcome;
            }
            if (outcome.Servers.back().Stage == ServerStage::Busy) {
                busy.push_back({outcome.Servers.size() - 1, &entry, address, source});
            }
        }
    }

    // The busy rounds end at one deadline: a try is only started before it, so the walk ends at
    // most one try after it, whatever the servers answer and however many there are.
    const Deadline retryEnd = DeadlineAfter(options.BusyRetryWindowMs);
    std::minstd_rand random = SeededRandom();
    for (int round = 1; !busy.empty(); ++round) {
        // A Retry-After is honoured only within the window: a pause past its end ends the rounds.
        const auto pause = RoundPause(BusyPause(round, random), busy, outcome);
        if (SteadyClock::now() + pause >= retryEnd) {
            break;
        }
        if (!PauseUnlessStopped(pause, options.Stop)) {
            return outcome;
        }
        std::vector<Tried> stillBusy;
        for (const Tried& again : busy) {
            if (options.Stop.stop_requested() || SteadyClock::now() >= retryEnd) {
                return outcome;
            }
            ServerTry& server = outcome.Servers[again.Index];
            TryServer(*again.Source, *again.Entry, again.Address, server, folder, remoteName,
                      localPath, options);
            outcome.Last = again.Index;
            if (Ended(outcome, server, options.Stop)) {
                return outcome;
            }
            if (server.Stage == ServerStage::Busy) {
                stillBusy.push_back(again);
            }
        }
        busy = std::move(stillBusy);
    }
    return outcome;
}

ServerWalkOutcome FetchFromServers(FtpClient& IdFTP, const Settings& settings, bool passiveFirst,
                                   const std::wstring& remoteName,
                                   const std::filesystem::path& localPath,
                                   const ServerWalkOptions& options) {
    FtpSource ftp(IdFTP, passiveFirst, std::nullopt, options.Stop);
    HttpsSource web(settings, remoteName, localPath, options.Progress, options.Stop, kServerTimeout,
                    options.WebProxies);
    return FetchFromSources(
        [&ftp, &web](const ServerEntry& entry) -> UpdateSource* {
            // A web folder is never spoken to over FTP.
            return entry.Url ? static_cast<UpdateSource*>(&web) : &ftp;
        },
        settings, remoteName, localPath, options);
}

ServerWalkOutcome FetchRememberingMode(FtpClient& IdFTP, const Settings& settings,
                                       const std::filesystem::path& markerFile,
                                       const std::wstring& remoteName,
                                       const std::filesystem::path& localPath,
                                       const ServerWalkOptions& options) {
    FtpSource ftp(IdFTP, RememberedPassive(markerFile), markerFile, options.Stop);
    HttpsSource web(settings, remoteName, localPath, options.Progress, options.Stop, kServerTimeout,
                    options.WebProxies);
    return FetchFromSources(
        [&ftp, &web](const ServerEntry& entry) -> UpdateSource* {
            // A web folder is never spoken to over FTP.
            return entry.Url ? static_cast<UpdateSource*>(&web) : &ftp;
        },
        settings, remoteName, localPath, options);
}

}  // namespace kestrin
