#pragma once

// The reading side of one HTTP exchange over a Transport: the reply's head (through
// HttpHeadParser) and then its body, framed as the head says, as a Transport of its own that
// ends exactly where the body ends.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Http/HttpReply.h"
#include "Platform/Net/Transport.h"

namespace kestrin {

// How many interim replies (1xx) may come before the final one.
inline constexpr int kMaxInterimReplies = 4;

// Reads replies from `stream`, which it does not own.
class HttpReceiver {
  public:
    explicit HttpReceiver(Transport& stream) noexcept : stream_(stream) {}

    // Reads the final reply's head, passing over interim ones (1xx), all within `deadline`.
    // Raises HttpError (Fetch) on a malformed head or a stream that ends before it, and
    // SocketError when the stream fails.
    [[nodiscard]] HttpHead ReadHead(Deadline deadline);

    // The bytes received after the head and not yet consumed.
    [[nodiscard]] std::string_view Pending() const noexcept {
        return {buffer_.data() + begin_, end_ - begin_};
    }
    void Consume(std::size_t bytes) noexcept { begin_ += bytes; }
    [[nodiscard]] Transport& Stream() noexcept { return stream_; }

  private:
    [[nodiscard]] std::string_view ReadLine(Deadline deadline);

    Transport& stream_;
    std::array<char, kMaxHttpLineLength + 2> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// How long a body framed by Content-Length waits, after its last byte, for the end of the
// connection (to see that nothing more comes); ms.
inline constexpr int kBeyondLengthWaitMs = 2000;

// A reply's body as a stream: Receive hands out the body's bytes and returns 0 exactly at its
// end. Framed by Content-Length (fewer bytes before the stream ends, or any byte beyond it,
// raises), by the chunked coding, or, with neither, by the end of the stream, which must then be
// confirmed (a secure stream cut off is not a whole body). Raises HttpError (Fetch) for a body
// that does not match its framing, SocketError when the stream fails. Sends nothing. With
// `connectionStays` (a reply on a connection that carries another exchange after it) nothing is
// awaited beyond the announced length.
class HttpBody final : public Transport {
  public:
    HttpBody(HttpReceiver& receiver, const HttpHead& head, int waitMs,
             bool connectionStays = false);

    void SendAll(std::string_view data, Deadline deadline) override;
    [[nodiscard]] std::size_t Receive(char* buffer, std::size_t size, Deadline deadline) override;
    [[nodiscard]] bool EndConfirmed() const noexcept override { return true; }
    void Close() noexcept override { receiver_.Stream().Close(); }
    [[nodiscard]] std::wstring Describe() const override { return receiver_.Stream().Describe(); }

  private:
    // Raw bytes of the stream: what the head left over first.
    [[nodiscard]] std::size_t ReceiveRaw(char* buffer, std::size_t size, Deadline deadline);
    void CheckNothingBeyond(Deadline deadline);

    HttpReceiver& receiver_;
    std::optional<std::uint64_t> remaining_;  // Content-Length framing: what is still owed
    bool chunked_ = false;
    ChunkedDecoder decoder_;
    std::array<char, 16 * 1024> raw_{};  // chunked framing: raw bytes not yet decoded
    std::size_t rawBegin_ = 0;
    std::size_t rawEnd_ = 0;
    bool ended_ = false;
    int waitMs_;
    bool connectionStays_;
};

}  // namespace kestrin
