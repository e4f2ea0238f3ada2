#pragma once

// One source of the update program, as the walk over the servers of ServerAddress drives it: the
// steps every protocol has (look up, connect and log in, enter the folder, fetch into a file,
// end), each reporting what it found in words that the walk and the wording understand without
// knowing the protocol, and the protocol's own details beside them for the check's lines.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/File/FileIdentity.h"
#include "Platform/Net/Resolve.h"
#include "Platform/Net/Socket.h"
#include "Platform/Tls/Tls.h"
#include "Platform/Transfer/BoundedCopy.h"
#include "UpdateInfo/ServerAddress.h"
#include "UpdateInfo/WebSource.h"

namespace kestrin {

// What connecting and logging in to one address found.
struct SourceLogin {
    bool Connected = false;  // connected and logged in
    bool Busy = false;       // turned away for now (FTP: 421, or closed before any greeting)
    int ReplyCode = 0;       // the protocol's refusing code (an FTP reply), 0 when none
    std::wstring Error{};    // what refused the last attempt (never the password)
    TlsPeer Tls{};           // what the last attempt's TLS handshake learnt; empty without TLS
    // The last failed attempt made no connection at all: refused, unreachable or timed out, with
    // the system's code (0 for the time-out).
    bool NoConnection = false;
    unsigned long OsError = 0;
    // When Busy: how long the server asked to be left alone (HTTP's Retry-After, at most
    // kMaxRetryAfterSeconds); 0 when it did not say.
    std::uint64_t RetryAfterSeconds = 0;
};

// What entering the updates folder found.
struct SourceFolder {
    bool Entered = false;
    int ReplyCode = 0;
    std::wstring Error{};
};

// What fetching the file found.
struct SourceFetch {
    bool Fetched = false;                // the whole file arrived
    int ReplyCode = 0;                   // the refusing code of the last failed try, 0 when none
    std::wstring Error{};                // why the last try failed (never the password)
    std::optional<FileFacts> Written{};  // when Fetched: the file written, from its own handle
    // The time the download took before Fetch was called: a source whose client fetches at
    // Connect (the web one) says here how long that took. 0 for the others.
    std::chrono::milliseconds TookBefore{};
};

// What FTP adds to a try: the data-connection modes.
struct FtpDetails {
    bool Passive = false;          // the mode in force at the login
    bool FirstAttempt = false;     // logged in at the first attempt (in the mode tried first)
    bool TransferPassive = false;  // the mode of the last transfer try: the carrier's when fetched
    bool Switched = false;  // the first transfer try made no data connection: the other was tried
    std::wstring FirstError{};  // when Switched: why the first mode made no data connection
};

// What HTTPS adds to a try: every URL asked for with the proxy that carried it and the status it
// gave (the last carried the file when fetched), and the proxy in force with where it came from.
struct HttpDetails {
    std::vector<HttpHop> Hops{};
    ProxyInForce Proxy{};
    int Status = 0;  // the last status (the proxy's for a refused tunnel); 0 when none came
};

// The protocol's own details of one try, for the check's lines: one alternative per kind of
// source. A try that no source has filled in yet holds FTP's defaults.
using SourceDetails = std::variant<FtpDetails, HttpDetails>;

// One source of the update program: one protocol's way to the servers of ServerAddress. The walk
// (FetchFromSources) calls, for each address, Connect, and after a login EnterFolder and Fetch, and
// End after whatever came last; one address at a time. A step never raises but std::bad_alloc:
// every failure is in its report. Not thread-safe.
class UpdateSource {
  public:
    virtual ~UpdateSource() = default;

    // The addresses that `entry` names, in the order to try them: its address as written, or its
    // host name looked up through `lookUps`, the walk's, whose bound every look-up of the source
    // shares (a host that a web folder's redirect names, later, too: `lookUps` outlives the
    // walk's calls). Raises SocketError when it gives none.
    [[nodiscard]] virtual std::vector<IpAddress> LookUp(const ServerEntry& entry,
                                                        SharedLookUps& lookUps) = 0;

    // How `address` (one that LookUp gave) is shown in the walk's report: the address itself.
    [[nodiscard]] virtual std::wstring ShownAddress(const IpAddress& address) const;

    // Connects to `address` (one of `entry`'s) and logs in, within the source's own bounds; the
    // protocol's details of the login go into `details`.
    [[nodiscard]] virtual SourceLogin Connect(const ServerEntry& entry, const IpAddress& address,
                                              SourceDetails& details) = 0;

    // Enters `folder` on the server logged in to.
    [[nodiscard]] virtual SourceFolder EnterFolder(const std::wstring& folder) = 0;

    // Fetches `remoteName` from the folder entered into `localPath`: whatever stands there is
    // replaced by a new file, written through the handle that identifies it (CopyIntoFile), and
    // `progress`, when set, is told how far it has come. The details of the transfer go into
    // `details`.
    [[nodiscard]] virtual SourceFetch Fetch(const std::wstring& remoteName,
                                            const std::filesystem::path& localPath,
                                            const CopyProgress& progress,
                                            SourceDetails& details) = 0;

    // Ends the session with the server where one stands, as its protocol asks; never raises.
    virtual void End() noexcept = 0;

  protected:
    UpdateSource() = default;
    UpdateSource(const UpdateSource&) = default;
    UpdateSource& operator=(const UpdateSource&) = default;
};

// The FTP details in `details`, which become FTP's if they were another source's.
[[nodiscard]] inline FtpDetails& FtpDetailsIn(SourceDetails& details) {
    if (!std::holds_alternative<FtpDetails>(details)) {
        details = FtpDetails{};
    }
    return std::get<FtpDetails>(details);
}

// The FTP details of a try, null when another source made it.
[[nodiscard]] inline const FtpDetails* FtpDetailsOf(const SourceDetails& details) noexcept {
    return std::get_if<FtpDetails>(&details);
}

// The HTTP details in `details`, which become HTTP's if they were another source's.
[[nodiscard]] inline HttpDetails& HttpDetailsIn(SourceDetails& details) {
    if (!std::holds_alternative<HttpDetails>(details)) {
        details = HttpDetails{};
    }
    return std::get<HttpDetails>(details);
}

// The HTTP details of a try, null when another source made it.
[[nodiscard]] inline const HttpDetails* HttpDetailsOf(const SourceDetails& details) noexcept {
    return std::get_if<HttpDetails>(&details);
}

}  // namespace kestrin
