// Fuzzes the reply parser with what a server may send on the control connection: the input is
// split into lines as the client splits them (at LF, one CR before it dropped) and fed to the
// parser reply after reply; every line and every complete reply also goes through the EPSV and
// PASV port parsers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Ftp/FtpError.h"
#include "Platform/Ftp/FtpReply.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using kestrin::fuzz::Check;

void CheckPorts(std::string_view text) {
    const int epsv = kestrin::ParseEpsvPort(text);
    Check(epsv >= 0 && epsv <= 65535, "an EPSV port out of range");
    // The port is written in the text (leading zeros aside).
    Check(epsv == 0 || text.find(std::to_string(epsv)) != std::string_view::npos,
          "an EPSV port that the text does not hold");
    const int pasv = kestrin::ParsePasvPort(text);
    Check(pasv >= 0 && pasv <= 65535, "a PASV port out of range");
    Check(pasv == 0 || text.find(',') != std::string_view::npos,
          "a PASV port from a text without numbers separated by commas");
}

void CheckReply(const kestrin::FtpReply& reply, bool singleLine) {
    Check(reply.Code >= 100 && reply.Code <= 599, "a reply code outside 100..599");
    Check(reply.FirstText.size() <= kestrin::kMaxReplyLineLength &&
              reply.LastText.size() <= kestrin::kMaxReplyLineLength,
          "a reply text longer than a line may be");
    Check(!singleLine || reply.FirstText == reply.LastText,
          "a one-line reply whose first and last text differ");
    CheckPorts(reply.FirstText);
    CheckPorts(reply.LastText);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    kestrin::FtpReplyParser parser;
    int linesOfReply = 0;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        CheckPorts(line);
        try {
            ++linesOfReply;
            if (parser.AddLine(line)) {
                CheckReply(parser.Reply(), linesOfReply == 1);
                linesOfReply = 0;
            } else {
                Check(linesOfReply <= kestrin::kMaxReplyLines,
                      "a multi-line reply that goes on past its bound");
            }
        } catch (const kestrin::FtpError&) {
            // The client drops the connection after a malformed reply; the next line starts anew.
            parser = kestrin::FtpReplyParser();
            linesOfReply = 0;
        }
    }
    return 0;
}
