#pragma once

#include <cstdint>
#include <string>

#include "Platform/Exception.h"

namespace kestrin {

// What a caller may act on in a failure of the web client.
enum class HttpFailureKind {
    // No usable connection to the server: it or the proxy could not be reached, the proxy
    // refused the tunnel, TLS failed or the server's certificate was refused, or the server
    // refused the credentials (401, 403). Another server may do better.
    Connect,
    // The server is busy (503, 429); RetryAfterSeconds says when it asks to be tried again.
    Busy,
    // The server answered, but not with the file: an error status, a redirect that cannot be
    // followed, a malformed reply, or a transfer that was cut off or did not match its size.
    Fetch,
    // What the caller asked for cannot be sent (a malformed address, a credential that cannot
    // be carried, a local file that cannot be written). Nothing was sent.
    Request,
    // The caller's stop (HttpClient::Stop) ended a look-up, a connection, the proxy's tunnel or
    // a handshake: nothing is wrong with the server, and nothing more is to be tried.
    Stopped,
};

// Raised by the web client and its parsers. The message names what failed; it never holds a
// password, a credential or a server's own text.
class HttpError : public Exception {
  public:
    HttpError(std::wstring message, HttpFailureKind kind, int status = 0, unsigned long osError = 0)
        : Exception(std::move(message)), kind_(kind), status_(status), osError_(osError) {}

    [[nodiscard]] const wchar_t* ClassName() const noexcept override { return L"EHttpError"; }
    [[nodiscard]] HttpFailureKind Kind() const noexcept { return kind_; }
    // The HTTP status that decided (the proxy's, for a refused tunnel); 0 when none.
    [[nodiscard]] int Status() const noexcept { return status_; }
    [[nodiscard]] unsigned long OsError() const noexcept { return osError_; }
    // For Busy: the wait the server asked for, already bounded by the client; 0 when none.
    [[nodiscard]] std::uint64_t RetryAfterSeconds() const noexcept { return retryAfter_; }
    void SetRetryAfterSeconds(std::uint64_t seconds) noexcept { retryAfter_ = seconds; }

  private:
    HttpFailureKind kind_;
    int status_;
    unsigned long osError_;
    std::uint64_t retryAfter_ = 0;
};

}  // namespace kestrin
