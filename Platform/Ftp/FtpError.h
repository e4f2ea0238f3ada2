#pragma once

#include <string>

#include "Platform/Exception.h"

namespace kestrin {

// What a caller may act on in a failure of the FTP client.
enum class FtpFailureKind {
    Other,
    // The data connection of a Get could not be made in the mode in force: the server refused
    // every data-connection command of that mode or answered 425 to RETR, the server's data port
    // could not be reached, or the server's own connection did not come within its bound. Nothing
    // of the file arrived; the other mode may still work.
    NoDataConnection,
    // The server turned the client away before any greeting of 220: it answered 421, or it
    // closed the connection before greeting, as servers at their limit of sessions do. Nothing
    // is wrong with the server; it may take the client a moment later.
    ServerBusy,
    // The control connection could not be made: the server's address refused it (nothing listens
    // at its port), could not be reached, or did not answer within the connect time-out. Nothing
    // was said to the server. OsError is the system's code, 0 for the time-out.
    NoConnection,
    // The caller's stop (FtpClient::Stop) ended a wait: nothing is wrong with the server, and
    // nothing more is to be tried.
    Stopped,
};

// Raised by the FTP client and its reply parser on any failure: network, time-out, a refusing or
// malformed reply, a transfer out of bounds, a local file. The message names what failed; it
// never holds the password or a server's reply text.
class FtpError : public Exception {
  public:
    // `replyCode` is the server's three-digit reply (0 when the failure was not a reply);
    // `osError` is the socket or file system error code (0 when there was none).
    FtpError(std::wstring message, int replyCode, unsigned long osError,
             FtpFailureKind kind = FtpFailureKind::Other)
        : Exception(std::move(message)), replyCode_(replyCode), osError_(osError), kind_(kind) {}

    [[nodiscard]] const wchar_t* ClassName() const noexcept override { return L"EFtpError"; }
    [[nodiscard]] int ReplyCode() const noexcept { return replyCode_; }
    [[nodiscard]] unsigned long OsError() const noexcept { return osError_; }
    [[nodiscard]] FtpFailureKind Kind() const noexcept { return kind_; }

  private:
    int replyCode_;
    unsigned long osError_;
    FtpFailureKind kind_;
};

}  // namespace kestrin
