#pragma once

// The update server session over FTP: the client's settings, the login with the passive/active
// fallback, the download that switches mode once, the end of the session, and the remembered
// mode (the passive-mode marker).
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/File/FileIdentity.h"
#include "Platform/Ftp/FtpClient.h"
#include "UpdateInfo/Settings.h"

namespace kestrin {

// Puts the server settings, port 21, the 15000 ms time-outs and the fixed bound of a whole
// download (kMaxTransferMs) into the client, and the secure connection settings:
// ServerConnectionSecurity(settings), ServerSite as the TLS server name, ServerTlsKey as the pins.
// Connects nothing; a malformed ServerTls or ServerTlsKey makes every Connect fail before it
// contacts the server.
void ConfigureUpdateServer(FtpClient& IdFTP, const Settings& settings);

// What one connection with the passive/active fallback found.
struct ConnectOutcome {
    bool Connected = false;
    bool Passive = false;       // the mode in force when connected
    bool FirstAttempt = false;  // connected at the first attempt (in the remembered mode)
    int ReplyCode = 0;   // the refusing reply code of the failed attempt reported, 0 when none
    std::wstring Error;  // the FtpError message of the failed attempt reported (never the password)
    TlsPeer Tls;         // what the last attempt's TLS handshake learnt; empty for plain FTP
    bool Busy = false;  // turned away for now (FtpFailureKind::ServerBusy), see ConnectWithFallback
    // The last failed attempt made no connection at all (FtpFailureKind::NoConnection): refused,
    // unreachable or timed out, with the system's code (0 for the time-out).
    bool NoConnection = false;
    unsigned long OsError = 0;
};

// Connects and logs in with the client's settings: two attempts, the first with
// Passive = passiveFirst, the second (only when the first failed, not busy, and the client's Stop
// not asked for) in the other mode. A busy first attempt is the outcome (Busy): the other mode
// cannot help. A busy second attempt makes the outcome busy only when the first made no connection;
// after a first attempt that the server answered (a refused login, say) the outcome is that answer,
// not busy. Leaves the client connected in the mode that worked, or not connected with Passive as
// the last attempt set it. Touches no file and never raises. A client that is already connected is
// left as it is: Connected, its mode, FirstAttempt false, nothing sent.
[[nodiscard]] ConnectOutcome ConnectWithFallback(FtpClient& IdFTP, bool passiveFirst);

// The remembered mode: true (passive first) unless a file stands at `markerFile`. Its content is
// never read; a folder, a link or anything else there is not the marker. Never raises.
[[nodiscard]] bool RememberedPassive(const std::filesystem::path& markerFile);

// What one download with the switch of data-connection mode found.
struct TransferOutcome {
    bool Fetched = false;
    bool Passive = false;   // the mode of the last try: the one that carried the file when Fetched
    bool Switched = false;  // the first try made no data connection, so the other mode was tried
    int ReplyCode = 0;      // the refusing reply code of the last failed try, 0 when none
    std::wstring Error;     // the FtpError message of the last failed try (never the password)
    std::wstring FirstError;           // when Switched: why the first mode made no data connection
    std::optional<FileFacts> Written;  // when Fetched: the file written (FtpClient::WrittenFile)
};

// Fetches `remoteName` from `folder` into `localPath` (as FtpClient::Get with overwrite on and
// resume off) over the connected client, in the mode in force. When the data connection cannot
// be made in that mode (FtpFailureKind::NoDataConnection), tries once more in the other mode: on
// the same control connection while it is open, otherwise after one new login in that mode and
// "CWD folder". Anything else (a refused file, a transfer broken off, a bound exceeded, the
// client's Stop asked for) is not tried again. Leaves Passive at the mode of the last try. Touches
// no file but `localPath`. Every error, of whatever kind, is kept in the outcome
// (NoteOfCurrentError); raises std::bad_alloc only when even that note cannot be made.
[[nodiscard]] TransferOutcome GetWithModeSwitch(FtpClient& IdFTP, const std::wstring& folder,
                                                const std::wstring& remoteName,
                                                const std::filesystem::path& localPath);

// Ends the connection with QUIT when the client is connected; otherwise does nothing.
void DisconnectUpdateServer(FtpClient& IdFTP);

// ServerSite followed by "/Updates/".
[[nodiscard]] std::wstring UpdatesFolder(const Settings& settings);

// Records the mode in force: removes the marker when passive, and when active replaces whatever
// stands at the path with a new file of exactly "TIdFTP.Passive=False\r\n". A link at the path
// is removed or replaced itself, never followed; a folder there stays. Every failure is
// swallowed.
void SavePassiveMode(const FtpClient& IdFTP, const std::filesystem::path& markerFile);

}  // namespace kestrin
