#pragma once

// What a web server or proxy sends back, parsed apart from the sockets: the head of a reply
// (status line and header fields) line by line, and the chunked framing of a body byte by byte.
// Both are bounded, so a hostile peer cannot make memory grow, and both raise HttpError on
// anything they cannot take.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Http/HttpError.h"

namespace kestrin {

// Bounds of a reply's head: one line, the whole head, the number of header fields.
inline constexpr std::size_t kMaxHttpLineLength = 8192;
inline constexpr std::size_t kMaxHttpHeadBytes = 64 * 1024;
inline constexpr int kMaxHttpHeaderFields = 128;

// The Proxy-Authenticate fields of a head kept at most.
inline constexpr std::size_t kMaxAuthenticateFields = 8;

// What the client uses of a reply's head. Header fields it does not use are passed over.
struct HttpHead {
    int Status = 0;  // 100..599
    // The body's size from Content-Length; none when the field is absent (or ignored because the
    // body is chunked).
    std::optional<std::uint64_t> ContentLength;
    bool Chunked = false;  // Transfer-Encoding: chunked
    // Retry-After in seconds: its delta-seconds form, or its date less the reply's own Date (the
    // server's clock against itself, so a client's clock that is wrong changes nothing); a date
    // without a Date field counts as absent, a date already past as 0.
    std::optional<std::uint64_t> RetryAfterSeconds;
    std::string Location;  // empty when absent
    // A proxy's Proxy-Authenticate fields with 407, as written ("Negotiate", "NTLM <token>"), at
    // most kMaxAuthenticateFields of them.
    std::vector<std::string> ProxyAuthenticate;
    bool ConnectionClose = false;  // Connection or Proxy-Connection: close
};

// Assembles one head from its lines (without their line end). The status line must be
// "HTTP/1.0" or "HTTP/1.1", a space and a three-digit status. A field line is "name: value";
// continuation lines (obsolete folding), a field without a name or colon, two different
// Content-Length values, a Content-Length that is no decimal number, a transfer coding other
// than chunked alone, and a content coding other than identity are refused: the client asked
// for the body as it is stored, and anything else would be written into the file as if it were.
class HttpHeadParser {
  public:
    // Takes the next line. True once the empty line that ends the head has come; Head() then
    // holds it. Raises HttpError when the line is malformed or the head grows past its bounds.
    [[nodiscard]] bool AddLine(std::string_view line);

    [[nodiscard]] const HttpHead& Head() const noexcept { return head_; }

  private:
    void AddField(std::string_view name, std::string_view value);

    HttpHead head_;
    std::optional<std::int64_t> retryAfterDate_;  // seconds since 1970, UTC
    std::optional<std::int64_t> date_;
    bool statusSeen_ = false;
    std::size_t bytes_ = 0;
    int fields_ = 0;
};

// An HTTP-date (RFC 9110 section 5.6.7) in seconds since 1970-01-01 UTC: the preferred form
// "Sun, 06 Nov 1994 08:49:37 GMT" and the two obsolete ones a recipient must still take,
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". None for anything else.
[[nodiscard]] std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// Bounds of the chunked framing: the hex digits of a size, a size line's extensions, the
// trailer fields after the last chunk.
inline constexpr std::size_t kMaxChunkSizeDigits = 16;
inline constexpr std::size_t kMaxChunkExtensionBytes = 4096;
inline constexpr std::size_t kMaxChunkTrailerBytes = 16 * 1024;

// Decodes a body in the chunked transfer coding (RFC 9112 section 7.1). Line ends may be CR LF
// or a bare LF. Extensions and trailer fields are passed over within their bounds.
class ChunkedDecoder {
  public:
    // Consumes bytes from the front of `input` and copies the body's data among them to `out`
    // (at most `outSize` bytes); returns how many were copied. Stops at the end of the body
    // (Done()); what follows it stays in `input`. Raises HttpError on malformed framing.
    [[nodiscard]] std::size_t Decode(std::string_view& input, char* out, std::size_t outSize);

    // True once the last chunk and its trailer have been read.
    [[nodiscard]] bool Done() const noexcept { return state_ == State::Done; }

  private:
    void NextChunk() noexcept;

    enum class State {
        Size,       // hex digits of a chunk's size
        Extension,  // after the size, up to the line end
        SizeLf,     // CR seen after the size line
        Data,       // the chunk's bytes
        DataCr,     // the line end after a chunk's bytes
        DataLf,
        TrailerStart,  // the start of a trailer line (an empty one ends the body)
        TrailerLine,   // inside a trailer line
        TrailerLf,     // CR seen in the trailer
        EndLf,         // CR seen on the empty line that ends the body
        Done,
    };

    State state_ = State::Size;
    std::uint64_t remaining_ = 0;
    std::size_t digits_ = 0;
    std::size_t extension_ = 0;
    std::size_t trailer_ = 0;
};

}  // namespace kestrin
