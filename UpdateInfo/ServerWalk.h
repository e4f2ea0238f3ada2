#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Ftp/FtpClient.h"
#include "Platform/Net/Resolve.h"
#include "Platform/Transfer/BoundedCopy.h"
#include "UpdateInfo/ServerAddress.h"
#include "UpdateInfo/Settings.h"
#include "UpdateInfo/UpdateSource.h"

namespace kestrin {

// The longest wait for the system to look up one host name of ServerAddress.
inline constexpr int kHostLookUpTimeoutMs = 15000;

// How long busy servers are tried again, counted from the end of the first pass over every
// address: a minute, long enough for a rush of machines started together to pass.
inline constexpr int kBusyRetryWindowMs = 60000;

// How far one address of ServerAddress got.
enum class ServerStage {
    NoAddress,      // the entry gave no address: its name did not resolve, or the setting is
                    // malformed (Error says why)
    NotConnected,   // no connection and login in either mode
    Busy,           // turned away at every try: 421, or closed before its greeting
    FolderRefused,  // logged in, the updates folder refused
    NotFetched,     // in the updates folder, the file did not arrive (missing, cut, too large...)
    Fetched,        // the file arrived whole
};

// What happened at one address (or to one entry that gave none).
struct ServerTry {
    std::wstring Entry;    // the ServerAddress entry it came from
    std::wstring Address;  // the address tried; empty for NoAddress
    ServerStage Stage = ServerStage::NoAddress;
    int Tries = 0;                     // connections made: more than one when it was busy
    SourceLogin Connect;               // the last try's connection
    SourceFetch Transfer;              // NotFetched, Fetched: the download
    SourceDetails Details;             // the protocol's own details of the last try
    int ReplyCode = 0;                 // FolderRefused: the refusing reply
    std::wstring Error;                // NoAddress: why; FolderRefused: the source's message
    std::chrono::milliseconds Took{};  // NotFetched, Fetched: how long the download took
    // The caller's stop ended this try before the file arrived: Stage says how far it had got,
    // and nothing of the try is the server's fault (Connect.NoConnection is false).
    bool Stopped = false;
};

// What a walk over the servers found.
struct ServerWalkOutcome {
    bool Fetched = false;
    bool FolderReached = false;      // some server let the client into the updates folder
    std::vector<ServerTry> Servers;  // in the order tried; an address tried again appears once
    std::size_t Last = 0;            // the index in Servers of the last try (0 when none)
};

// The source that serves one entry of ServerAddress; null when none does (the entry is then
// reported as giving no address).
using SourceFor = std::function<UpdateSource*(const ServerEntry& entry)>;

// The seams of a walk and its bounds; the defaults are the product's.
struct ServerWalkOptions {
    HostLookUp LookUp = LookUpHostNow;
    int LookUpTimeoutMs = kHostLookUpTimeoutMs;
    int BusyRetryWindowMs = kBusyRetryWindowMs;
    std::wstring Folder;  // the folder that holds the file; empty: UpdatesFolder(settings)
    // Called after each login; what it raises ends that address's try as not connected. Empty:
    // nothing is called.
    std::function<void()> LoggedIn;
    // Told how far the download at each address has come (see CopyProgress). Empty: nobody.
    CopyProgress Progress;
    // The caller's request to end the walk early: no address is tried once it is made, a pause
    // before busy servers ends at once, and so does every wait on the network of the try under
    // way (a look-up, a connection, a handshake, a proxy's answer, a reply, the data), whose try
    // is then reported as Stopped. The walk then reports what it found so far.
    std::stop_token Stop;
    // The proxies of web folders already chosen (ChooseWebProxies), which the walk does not
    // choose again; the others are chosen when their turn comes.
    std::vector<WebFolderProxy> WebProxies;
};

// Fetches `remoteName` from the updates folder (UpdatesFolder(settings) unless options.Folder
// names another) into `localPath` from the first server of ServerAddress that delivers it, each
// entry through the source that `sourceFor` gives it.
//
// Entries are taken in the order written; a host name is looked up when its turn comes (all the
// look-ups of one walk together within LookUpTimeoutMs, counted only while looking up, the ones a
// web folder's try makes itself included: a host its redirect names, its proxy's) and each
// of its addresses is tried before the next entry. A name is looked up once however often it is
// written (compared without case); a name whose turn comes once that time is spent is not looked
// up at all (NoAddress, its Error says so). At most kMaxServerAddresses distinct addresses are
// tried, each once. At each address: Connect, EnterFolder, Fetch, and End after whatever came
// last. Any failure there moves on to the next address: another server may do better. A busy
// server (SourceLogin::Busy: FTP's 421, HTTP's 503 or 429) is tried again once every address has
// had its turn: after a random pause of 1 to 2 s, then 1 to 3 s, then 1 to 4 s each round, so that
// machines turned away together do not return together. The rounds end at one deadline,
// BusyRetryWindowMs after the end of the first pass: no pause runs past it and no try starts
// after it, so the rounds last at most that window and one try. The first file fetched ends the
// walk: checking it is the caller's business.
//
// Touches no file but `localPath` (and what the sources keep, see FtpSource); never raises but
// std::bad_alloc. A malformed ServerAddress, names that do not resolve and addresses that do not
// answer all end with Fetched and FolderReached false: for the run, no connection.
[[nodiscard]] ServerWalkOutcome FetchFromSources(const SourceFor& sourceFor,
                                                 const Settings& settings,
                                                 const std::wstring& remoteName,
                                                 const std::filesystem::path& localPath,
                                                 const ServerWalkOptions& options = {});

// FetchFromSources with the source of each entry of ServerAddress: FTP (FtpSource over `IdFTP`,
// logging in from `passiveFirst`, the marker file untouched). The client must be configured
// (ConfigureUpdateServer, and not connected); it is left not connected, Passive at the mode of
// the last try.
[[nodiscard]] ServerWalkOutcome FetchFromServers(FtpClient& IdFTP, const Settings& settings,
                                                 bool passiveFirst, const std::wstring& remoteName,
                                                 const std::filesystem::path& localPath,
                                                 const ServerWalkOptions& options = {});

// FetchFromServers from the remembered mode (RememberedPassive(markerFile)); remembers the mode
// of each login (SavePassiveMode) and, when the file arrived, the mode that carried it, whichever
// server carried it. A walk without any login leaves the marker
// as it was; one without the file leaves it as the last login wrote it.
[[nodiscard]] ServerWalkOutcome FetchRememberingMode(FtpClient& IdFTP, const Settings& settings,
                                                     const std::filesystem::path& markerFile,
                                                     const std::wstring& remoteName,
                                                     const std::filesystem::path& localPath,
                                                     const ServerWalkOptions& options = {});

}  // namespace kestrin
