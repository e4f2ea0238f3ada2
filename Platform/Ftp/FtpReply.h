#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Ftp/FtpError.h"

namespace kestrin {

// Bounds on what a server may send on the control connection. A longer line or a longer
// multi-line reply is an error, so a hostile server cannot make the client's memory grow.
inline constexpr std::size_t kMaxReplyLineLength = 4096;
inline constexpr int kMaxReplyLines = 256;

// One reply of the server: its three-digit code and the text of its first and last line (after
// the code and separator), each at most kMaxReplyLineLength bytes.
struct FtpReply {
    int Code = 0;
    std::string FirstText;
    std::string LastText;
};

// Assembles one reply from the lines of the control connection, single- or multi-line (RFC 959
// section 4.2). Raises FtpError on a line that does not begin a reply with a valid code, and on a
// multi-line reply longer than kMaxReplyLines.
class FtpReplyParser {
  public:
    // Takes one line without its line end. True when the reply is complete; `Reply()` then holds
    // it until the next `AddLine` starts a new reply.
    [[nodiscard]] bool AddLine(std::string_view line);

    [[nodiscard]] const FtpReply& Reply() const noexcept { return reply_; }

  private:
    FtpReply reply_;
    int lines_ = 0;
    bool complete_ = true;
};

// The data port of a 229 reply text "... (|||port|)", 0 when the text holds none.
[[nodiscard]] int ParseEpsvPort(std::string_view text);

// The data port of a 227 reply text "... h1,h2,h3,h4,p1,p2 ...", 0 when the text holds none. The
// address in the reply is parsed but not returned: the caller always uses the control
// connection's peer.
[[nodiscard]] int ParsePasvPort(std::string_view text);

// The size a 150 reply text announces, "... (n bytes)" as ProFTPD, vsftpd and others write it;
// empty when the text announces none or the number does not fit.
[[nodiscard]] std::optional<std::uint64_t> ParseAnnouncedSize(std::string_view text);

// The size of a 213 reply text to SIZE (RFC 3659: the decimal number alone); empty when the text
// is anything else or the number does not fit.
[[nodiscard]] std::optional<std::uint64_t> ParseSizeReply(std::string_view text);

}  // namespace kestrin
