#pragma once

#include <string>

#include "Platform/Exception.h"

namespace kestrin {

// Raised by the FTP client and its reply parser on any failure: network, time-out, a refusing or
// malformed reply, a transfer out of bounds, a local file. The message names what failed; it
// never holds the password or a server's reply text.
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

}  // namespace kestrin
