#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Ftp/FtpClient.h"

namespace kestrin {

// How a settings file was written, as LoadSettings found it.
enum class SettingsEncoding {
    Utf8,        // UTF-8 without a byte order mark (plain ASCII included); also a missing file
    Utf8Bom,     // UTF-8 with its byte order mark
    Utf16LeBom,  // UTF-16 little-endian with its byte order mark (Windows PowerShell 5.1)
    Ansi,        // not valid UTF-8: the system's ANSI code page (older editors)
    // The two below are found but never read: the system's own settings reader takes neither
    // for UTF-16, so reading them here would make UpdateCheck approve what Update.exe cannot use.
    Utf16BeBom,  // UTF-16 big-endian with its byte order mark (FE FF)
    Utf16NoBom,  // UTF-16 of either byte order without a mark: starts with an ASCII character
                 // written in two bytes, one of them zero
};

// The encoding's name as deployers meet it in editors: "UTF-8", "UTF-8 with BOM",
// "UTF-16LE with BOM", "ANSI code page", "UTF-16BE with BOM", "UTF-16 without BOM".
[[nodiscard]] const wchar_t* SettingsEncodingName(SettingsEncoding encoding) noexcept;

// Whether LoadSettings reads the settings of a file in `encoding` (all but the UTF-16 forms that
// the system's settings reader does not take).
[[nodiscard]] bool SettingsEncodingReadable(SettingsEncoding encoding) noexcept;

// The names of the settings that LoadSettings reads from [Settings], in the order of the members
// of Settings. Any other name there is an unknown key (Settings::UnknownKeys).
inline constexpr std::wstring_view kSettingNames[] = {
    L"ServerAddress",      L"ServerUser", L"ServerPassword", L"ServerSite", L"UpdatePublisher",
    L"UpdatePublisherKey", L"ServerTls",  L"ServerTlsKey",   L"RunLog",     L"UpdateMinimumVersion",
};

// The deployment's settings. Never shown or logged.
struct Settings {
    std::wstring ServerAddress, ServerUser, ServerPassword, ServerSite, UpdatePublisher;
    // Optional pins of the publisher's keys: one or more, separated by commas, of 64 hex digits
    // each, the SHA-256 of the signer certificate's DER SubjectPublicKeyInfo. Empty: no pin.
    std::wstring UpdatePublisherKey{};
    // Secure connections to the update server: empty or "off" (plain FTP), or "required"
    // (explicit FTPS, nothing sent in clear after AUTH TLS). Anything else is malformed.
    std::wstring ServerTls{};
    // Optional pins of the update server's key, in the form of UpdatePublisherKey. With a pin the
    // server's key must match it; without, its certificate must chain to a root the machine
    // trusts and be valid for ServerSite.
    std::wstring ServerTlsKey{};
    // Whether Update.exe keeps a record of each run for support staff: empty (no record) or "on".
    // Anything else is malformed and keeps no record.
    std::wstring RunLog{};
    // The lowest version of the update program that may be started, "a.b.c.d" with one to four
    // parts (ParseVersion); empty: none. Anything else is malformed, and no program passes it.
    std::wstring UpdateMinimumVersion{};

    // How the file was written: not a setting, a finding for UpdateCheck.
    SettingsEncoding Encoding = SettingsEncoding::Utf8;
    // The names in [Settings] that are none of kSettingNames (a misspelt setting, which is
    // otherwise ignored), in file order, each once (ASCII case ignored), as written. Names only,
    // never a value. A finding for UpdateCheck, not a problem: the system ignores them too.
    std::vector<std::wstring> UnknownKeys{};
};

// The update server's port and the bound of every wait on it, in milliseconds.
inline constexpr int kServerPort = 21;
inline constexpr int kServerTimeout = 15000;

// Reads [Settings] of the file as the system's own settings reader would: UTF-16LE when it starts
// with that byte order mark, UTF-8 with or without its byte order mark, and otherwise, when the
// bytes are not valid UTF-8, the ANSI code page (StringFromAnsi). A file in UTF-16BE with its
// mark or in UTF-16 without one is recognised (Encoding) and no setting is read from it. A
// missing file or key gives empty text. Never raises; reads at most a bounded prefix of the file,
// of which a line cut by the bound is dropped.
[[nodiscard]] Settings LoadSettings(const std::filesystem::path& settingsFile);

// What is wrong with the settings, in plain words, one entry per problem: a file in an encoding
// that cannot be read (then the only entry: it names the encoding and what to save the file as),
// a required value that is missing or empty, a ServerAddress that ReadServerAddress finds
// malformed, an UpdatePublisherKey that the signer rule would never accept, a ServerTls or
// ServerTlsKey that fails every connection, a ServerTlsKey without ServerTls=required (which would
// leave the connection plain, the password in clear, and the pin unused). Empty when they can be
// used as they are; a RunLog that is neither empty nor "on"; an UpdateMinimumVersion that is not a
// version. Never shows the password.
[[nodiscard]] std::vector<std::wstring> SettingsProblems(const Settings& settings);

// What the ServerTls setting asks for: Plain for empty or "off", TlsRequired for "required"
// (ASCII case ignored, as with the names of the settings), Malformed for anything else.
[[nodiscard]] FtpSecurity ServerSecurity(std::wstring_view setting);

// What the connections to the update server use: ServerSecurity(ServerTls), except that a
// ServerTlsKey makes a plain ServerTls (empty or "off") TlsRequired, so that no login to a server
// whose key is pinned ever goes in clear.
[[nodiscard]] FtpSecurity ServerConnectionSecurity(const Settings& settings);

// True when the RunLog setting is "on" (ASCII case ignored); empty or anything else keeps no
// record.
[[nodiscard]] bool RunLogOn(const Settings& settings);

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
    int ReplyCode = 0;          // the refusing reply code of the last failed attempt, 0 when none
    std::wstring Error;  // the FtpError message of the last failed attempt (never the password)
    TlsPeer Tls;         // what the last attempt's TLS handshake learnt; empty for plain FTP
    bool Busy = false;   // the last failed attempt met a busy server (FtpFailureKind::ServerBusy)
    // The last failed attempt made no connection at all (FtpFailureKind::NoConnection): refused,
    // unreachable or timed out, with the system's code (0 for the time-out).
    bool NoConnection = false;
    unsigned long OsError = 0;
};

// Connects and logs in with the client's settings: two attempts, the first with
// Passive = passiveFirst, the second (only when the first failed) in the other mode. Leaves the
// client connected in the mode that worked, or not connected with Passive as the second attempt
// set it. Touches no file and never raises. A client that is already connected is left as it
// is: Connected, its mode, FirstAttempt false, nothing sent.
[[nodiscard]] ConnectOutcome ConnectWithFallback(FtpClient& IdFTP, bool passiveFirst);

// The remembered mode: true (passive first) unless a file stands at `markerFile`. Its content is
// never read; a folder, a link or anything else there is not the marker. Never raises.
[[nodiscard]] bool RememberedPassive(const std::filesystem::path& markerFile);

// ConnectUpdateServer with what the attempts found.
[[nodiscard]] ConnectOutcome ConnectRemembering(FtpClient& IdFTP,
                                                const std::filesystem::path& markerFile);

// Connects and logs in, first in the remembered mode, then once in the other; remembers the mode
// of the attempt that succeeded. True when the client is connected. An already connected client
// gives true at once, with the marker neither read nor written. Never raises.
// markerFile: the program directory + kPassiveMarkerFileName (the caller builds it from SoftDir).
[[nodiscard]] bool ConnectUpdateServer(FtpClient& IdFTP, const std::filesystem::path& markerFile);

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
// "CWD folder". Anything else (a refused file, a transfer broken off, a bound exceeded) is not
// tried again. Leaves Passive at the mode of the last try. Touches no file but `localPath`. Every
// error, of whatever kind, is kept in the outcome (NoteOfCurrentError); raises std::bad_alloc
// only when even that note cannot be made.
[[nodiscard]] TransferOutcome GetWithModeSwitch(FtpClient& IdFTP, const std::wstring& folder,
                                                const std::wstring& remoteName,
                                                const std::filesystem::path& localPath);

// GetWithModeSwitch, then, when the file arrived, remembers the mode that carried it with
// SavePassiveMode. A failed transfer leaves the marker as the connection left it.
[[nodiscard]] TransferOutcome GetRememberingMode(FtpClient& IdFTP, const std::wstring& folder,
                                                 const std::wstring& remoteName,
                                                 const std::filesystem::path& localPath,
                                                 const std::filesystem::path& markerFile);

// Ends the connection with QUIT when the client is connected; otherwise does nothing.
void DisconnectUpdateServer(FtpClient& IdFTP);

// ServerSite followed by "/Updates/".
[[nodiscard]] std::wstring UpdatesFolder(const Settings& settings);

// Passive := RememberedPassive(markerFile). Never raises.
void LoadPassiveMode(FtpClient& IdFTP, const std::filesystem::path& markerFile);

// Records the mode in force: removes the marker when passive, and when active replaces whatever
// stands at the path with a new file of exactly "TIdFTP.Passive=False\r\n". A link at the path
// is removed or replaced itself, never followed; a folder there stays. Every failure is
// swallowed.
void SavePassiveMode(const FtpClient& IdFTP, const std::filesystem::path& markerFile);

}  // namespace kestrin
