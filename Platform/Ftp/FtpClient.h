#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/File/FileIdentity.h"
#include "Platform/Ftp/FtpError.h"
#include "Platform/Tls/Tls.h"
#include "Platform/Transfer/BoundedCopy.h"

namespace kestrin {

// Whether the connections are secured with explicit TLS (RFC 4217).
enum class FtpSecurity {
    Plain,        // plain FTP
    TlsRequired,  // AUTH TLS, then PBSZ 0 and PROT P: control and data encrypted, or no session
    Malformed,    // the setting was not understood: every Connect fails before contacting anyone
};

// An FTP client over IPv4 or IPv6, plain or with explicit TLS, for fetching one file in binary
// mode. Over IPv6 the data connections use EPSV and EPRT alone (PASV and PORT cannot carry it). One
// control connection at a time; every wait on the network is bounded by one of the time-outs below.
// Not thread-safe: one caller drives it. Non-copyable; closing is done by the destructor as well.
//
// The password is held like the other settings, in ordinary memory, for as long as the caller
// keeps it in `Password`; on the way to the server it passes through a few ordinary buffers that
// are freed without being cleared. It is never logged, never part of an error message, and sent
// with nothing but PASS.
class FtpClient {
  public:
    // Settings, assigned before Connect (names as the component's properties).
    bool Passive = false;
    std::wstring Host;  // IPv4 dotted decimal or IPv6 (no brackets); no name look-up
    int Port = 21;      // 0..65535
    std::wstring Username;
    std::wstring Password;        // see above
    std::wstring ServerHOST;      // sent with HOST before the login (nothing sent when empty)
    int ConnectTimeout = 60000;   // ms: TCP connect, control and passive data connection
    int ListenTimeout = 60000;    // ms: active mode, the server's data connection to arrive
    int ReadTimeout = 60000;      // ms: each server reply on the control connection; the
                                  // greeting's "120" lines and its reply all together
    int TransferTimeout = 60000;  // ms: each wait for data on the data connection, anew each time
    // The caller's stop: once asked for, every wait on the network (the connections, the TLS
    // handshakes, each reply and each wait for data) ends within kStopCheckMs, and what was under
    // way raises FtpError with FtpFailureKind::Stopped. Never asked for: the time-outs alone.
    std::stop_token Stop;

    // Secure connections. With TlsRequired the server is checked as TlsSettings says, with
    // TlsServerName as its name and TlsKeyPins as its pins; a server that refuses AUTH TLS or the
    // handshake fails the login, and nothing of the login is ever sent in clear. A malformed pin
    // setting fails every Connect before contacting the server, whatever Security says.
    FtpSecurity Security = FtpSecurity::Plain;
    std::wstring TlsServerName;
    std::wstring TlsKeyPins;

    // Bounds of each Get. A file that would grow beyond MaxTransferBytes fails, and so does a
    // transfer that brings fewer than MinTransferRate.Bytes within a window of
    // MinTransferRate.WindowMs, counted in consecutive windows from the first wait for data, and
    // one whose data has not all arrived MaxTransferMs after the Get began (the wait for the final
    // reply that follows is bounded by ReadTimeout alone).
    std::uint64_t MaxTransferBytes = kMaxTransferBytes;
    TransferRateFloor MinTransferRate;
    int MaxTransferMs = kMaxTransferMs;

    // Told how far each Get has come (see CopyProgress): the size announced in the server's 150
    // reply, when it names one, is the total (over TLS, else the size SIZE gave). Empty: nothing is
    // told. What it raises fails the Get.
    CopyProgress Progress;

    FtpClient();
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Opens the control connection to Host:Port and logs in: greeting, "HOST " + ServerHOST (its
    // reply never stops the login), with TlsRequired "AUTH TLS" (234, and nothing more before the
    // handshake), the handshake and the server's check, "PBSZ 0", "PROT P"; then "USER", "PASS"
    // (a request for an account fails the login), "TYPE I". Raises FtpError on any failure, after
    // closing what it opened. A server that answers 421 or closes the connection before its
    // greeting raises with FtpFailureKind::ServerBusy. Requires that the client is not connected.
    void Connect();

    // What the last Connect learnt about the server's certificate, also when it refused it;
    // empty (TlsTrust::None, no version) for plain FTP or before the handshake.
    [[nodiscard]] TlsPeer TlsInfo() const;

    // True while the control connection is open.
    [[nodiscard]] bool Connected() const;

    // Sends "QUIT" and waits for its reply (within ReadTimeout, passing over replies still owed
    // to earlier commands); errors while quitting are swallowed and the connection is closed in
    // any case. Does nothing when not connected. Never raises.
    void Disconnect();

    // Sends "CWD " + folder; raises FtpError when the server refuses it or on any failure.
    void ChangeDir(const std::wstring& folder);

    // Fetches `remoteName` into `localPath` over a data connection in the mode in force (Passive).
    // Supported only with overwrite on and resume off (the only form this program uses); any
    // other combination that would need to keep or append to an existing file raises before
    // anything is sent, and so does a folder at `localPath`. Before a command is sent, whatever
    // stands at `localPath` (a link included, never followed) is replaced by a new empty file of
    // our own; the data is then streamed into it through a fixed-size buffer, within the bounds
    // above. With TlsRequired "SIZE" is asked first (plain FTP sends nothing of it), and the data
    // connection is secured after the server's 150, resuming the control connection's session; a
    // secure stream that ends without the server's authenticated close counts as complete only
    // when a size is known (the 150's, or else SIZE's 213), exactly that many bytes arrived and
    // the server then reports completion. Raises FtpError on any failure; the local
    // file then stays, empty or holding what had arrived (never more than MaxTransferBytes). A
    // data connection that cannot be made in the mode in force raises with
    // FtpFailureKind::NoDataConnection; when that leaves the control connection out of step
    // (active mode: RETR unanswered, or answered and no connection came), the session is ended
    // with QUIT where the connection still stands and the client is no longer connected.
    void Get(const std::wstring& remoteName, const std::filesystem::path& localPath, bool overwrite,
             bool resume);

    // The identity of the file that the last Get wrote, read from the handle that wrote it; no
    // value before the first Get and after a Get that failed.
    [[nodiscard]] const std::optional<FileFacts>& WrittenFile() const noexcept {
        return writtenFile_;
    }

  private:
    struct Session;
    std::unique_ptr<Session> session_;
    std::optional<FileFacts> writtenFile_;
    TlsPeer tlsPeer_;
};

}  // namespace kestrin
