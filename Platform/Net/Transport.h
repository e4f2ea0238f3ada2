#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// A connected byte stream whose every wait ends at a deadline: a plain TCP connection, or a
// secure session over one. The FTP client speaks through this alone, so its logic is the same
// whichever is underneath. Failures raise SocketError (or a kind derived from it).
class Transport {
  public:
    virtual ~Transport() = default;

    // Sends every byte, waiting until `deadline` at most.
    virtual void SendAll(std::string_view data, Deadline deadline) = 0;

    // Receives what is available, at most `size` bytes, waiting until `deadline` for at least one
    // byte. Returns 0 at the end of the stream: see EndConfirmed for how it ended.
    [[nodiscard]] virtual std::size_t Receive(char* buffer, std::size_t size,
                                              Deadline deadline) = 0;

    // After Receive returned 0: whether the peer said it ended the stream on purpose. A plain TCP
    // close is all a plain connection has, so it is always confirmed; a secure session confirms
    // only with the peer's authenticated close, so that a cut-off stream is not taken for a
    // complete one.
    [[nodiscard]] virtual bool EndConfirmed() const noexcept = 0;

    // Closes the stream; safe to call more than once. Never waits.
    virtual void Close() noexcept = 0;

    // One line for people: what the stream is ("TCP 127.0.0.1:21", or the secure session's
    // protocol and peer). Never holds anything secret.
    [[nodiscard]] virtual std::wstring Describe() const = 0;

  protected:
    Transport() = default;
    Transport(const Transport&) = default;
    Transport(Transport&&) = default;
    Transport& operator=(const Transport&) = default;
    Transport& operator=(Transport&&) = default;
};

}  // namespace kestrin
