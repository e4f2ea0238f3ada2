#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/Exception.h"

namespace kestrin {

// Raised by FtpClient on any failure: network, time-out, a refusing or malformed reply, a local
// file. The message names what failed; it never holds the password or a server's reply text.
class FtpError : public Exception {
  public:
    // `replyCode` is the server's three-digit reply (0 when the failure was not a reply);
    // `osError` is the socket or file system error code (0 when there was none).
    FtpError(std::wstring message, int replyCode, unsigned long osError)
        : Exception(std::move(message)), replyCode_(replyCode), osError_(osError) {}

    [[nodiscard]] const wchar_t* ClassName() const noexcept override { return L"EFtpError"; }
    [[nodiscard]] int ReplyCode() const noexcept { return replyCode_; }
    [[nodiscard]] unsigned long OsError() const noexcept { return osError_; }

  private:
    int replyCode_;
    unsigned long osError_;
};

// A plain FTP client over IPv4 for fetching one file in binary mode. One control connection at a
// time; every wait on the network is bounded by one of the time-outs below. Not thread-safe: one
// caller drives it. Non-copyable; closing is done by the destructor as well.
class FtpClient {
  public:
    // Settings, assigned before Connect (names as the component's properties).
    bool Passive = false;
    std::wstring Host;  // IPv4 dotted decimal; connected to directly, no name look-up
    int Port = 21;      // 0..65535
    std::wstring Username;
    std::wstring Password;        // never logged, never part of an error message
    std::wstring ServerHOST;      // sent with HOST before the login (nothing sent when empty)
    int ConnectTimeout = 60000;   // ms: TCP connect, control and passive data connection
    int ListenTimeout = 60000;    // ms: active mode, the server's data connection to arrive
    int ReadTimeout = 60000;      // ms: each server reply on the control connection
    int TransferTimeout = 60000;  // ms: each wait for data on the data connection, anew each time

    FtpClient();
    ~FtpClient();
    FtpClient(const FtpClient&) = delete;
    FtpClient& operator=(const FtpClient&) = delete;

    // Opens the control connection to Host:Port and logs in: greeting, "HOST " + ServerHOST (its
    // reply never stops the login), "USER", "PASS" (a request for an account fails the login),
    // "TYPE I". Raises FtpError on any failure, after closing what it opened. Requires that the
    // client is not connected.
    void Connect();

    // True while the control connection is open.
    [[nodiscard]] bool Connected() const;

    // Sends "QUIT" and waits for its reply; errors while quitting are swallowed and the
    // connection is closed in any case. Does nothing when not connected. Never raises.
    void Disconnect();

    // Sends "CWD " + folder; raises FtpError when the server refuses it or on any failure.
    void ChangeDir(const std::wstring& folder);

    // Fetches `remoteName` into `localPath` over a data connection in the mode in force (Passive).
    // Supported only with overwrite on and resume off (the only form this program uses); any
    // other combination that would need to keep or append to an existing file raises before
    // anything is sent. Any file at `localPath` is deleted and the file is created empty before a
    // command is sent; the data is then streamed into it through a fixed-size buffer. Raises
    // FtpError on any failure; the local file then stays, empty or holding what had arrived.
    void Get(const std::wstring& remoteName, const std::filesystem::path& localPath, bool overwrite,
             bool resume);

  private:
    struct Session;
    std::unique_ptr<Session> session_;
};

}  // namespace kestrin
