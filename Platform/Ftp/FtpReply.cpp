#include "Platform/Ftp/FtpReply.h"

namespace kestrin {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The code of a line that begins a reply ("ddd" alone, "ddd text" or "ddd-text"), or 0.
int LeadingCode(std::string_view line) {
    // The fourth character matters too: "220-Hi" gives 220, but "2200" gives 0, because a longer
    // number is not a reply code.
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) {
        return 0;
    }
    if (line[0] < '1' || line[0] > '5') {
        return 0;
    }
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') {
        return 0;
    }
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string TextAfterCode(std::string_view line) {
    // The length test covers a bare "220", on which substr(4) would throw.
    return std::string(line.size() > 4 ? line.substr(4) : std::string_view());
}

// Reads a decimal number of at most `maxDigits` digits at `pos`; -1 when there is none.
int ReadNumber(std::string_view text, std::size_t& pos, std::size_t maxDigits) {
    std::size_t digits = 0;
    int value = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
        // Stopping at the limit also keeps the value within an int: the callers allow 3 or 5
        // digits, so 99999 is the largest.
        if (++digits > maxDigits) {
            return -1;
        }
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    return digits == 0 ? -1 : value;
}

}  // namespace

bool FtpReplyParser::AddLine(std::string_view line) {
    if (line.size() > kMaxReplyLineLength) {
        throw FtpError(L"The server sent an overlong reply line", 0, 0);
    }
    // complete_ starts out true, so the very first line takes this branch as well. A malformed
    // line raises before anything is stored, and the former reply stays in place.
    if (complete_) {
        const int code = LeadingCode(line);
        if (code == 0) {
            throw FtpError(L"The server sent a malformed reply", 0, 0);
        }
        reply_.Code = code;
        reply_.FirstText = TextAfterCode(line);
        reply_.LastText = reply_.FirstText;
        lines_ = 1;
        complete_ = line.size() == 3 || line[3] == ' ';
        return complete_;
    }
    // The opening line counts as 1, so the 257th line of one reply raises.
    if (++lines_ > kMaxReplyLines) {
        throw FtpError(L"The server sent a multi-line reply without end", reply_.Code, 0);
    }
    // Only a line with the same code followed by a space (or nothing) ends a multi-line reply;
    // everything else, other codes included, is text inside it.
    if (LeadingCode(line) == reply_.Code && (line.size() == 3 || line[3] == ' ')) {
        reply_.LastText = TextAfterCode(line);
        complete_ = true;
    }
    return complete_;
}

// In "(|||5001|)" the three delimiters follow the bracket, the digits start four places after it,
// and the same delimiter must come right after them.
int ParseEpsvPort(std::string_view text) {
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos || open + 4 >= text.size()) {
        return 0;
    }
    const char delimiter = text[open + 1];
    // RFC 2428: the delimiter is a printable character other than a digit.
    if (delimiter < 33 || delimiter > 126 || IsDigit(delimiter) || text[open + 2] != delimiter ||
        text[open + 3] != delimiter) {
        return 0;
    }
    std::size_t pos = open + 4;
    const int port = ReadNumber(text, pos, 5);
    if (port <= 0 || port > 65535 || pos >= text.size() || text[pos] != delimiter) {
        return 0;
    }
    return port;
}

int ParsePasvPort(std::string_view text) {
    for (std::size_t start = 0; start < text.size(); ++start) {
        // A try starts only at the beginning of a run of digits, so the tail of a longer number is
        // not mistaken for the first field.
        if (!IsDigit(text[start]) || (start > 0 && IsDigit(text[start - 1]))) {
            continue;
        }
        std::size_t pos = start;
        int numbers[6] = {};
        bool ok = true;
        for (int i = 0; i < 6 && ok; ++i) {
            if (i > 0) {
                ok = pos < text.size() && text[pos] == ',';
                ++pos;
            }
            if (ok) {
                numbers[i] = ReadNumber(text, pos, 3);
                ok = numbers[i] >= 0 && numbers[i] <= 255;
            }
        }
        if (ok) {
            // The port comes as high and low byte: 19,137 gives 19 * 256 + 137 = 5001.
            const int port = numbers[4] * 256 + numbers[5];
            return port > 0 ? port : 0;
        }
    }
    return 0;
}

std::optional<std::uint64_t> ParseAnnouncedSize(std::string_view text) {
    constexpr std::string_view kUnit = " bytes)";
    // 19 digits always fit in 64 bits.
    constexpr std::size_t kMaxDigits = 19;
    for (std::size_t unit = text.find(kUnit); unit != std::string_view::npos;
         unit = text.find(kUnit, unit + 1)) {
        std::size_t first = unit;
        // Walks back over at most 20 digits, one more than allowed, so that a number that is too
        // long is seen as such and skipped, not cut to its last 19 digits.
        while (first > 0 && IsDigit(text[first - 1]) && unit - first < kMaxDigits + 1) {
            --first;
        }
        if (first == unit || first == 0 || text[first - 1] != '(' || unit - first > kMaxDigits) {
            continue;
        }
        std::uint64_t size = 0;
        for (std::size_t i = first; i < unit; ++i) {
            size = size * 10 + static_cast<std::uint64_t>(text[i] - '0');
        }
        return size;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ParseSizeReply(std::string_view text) {
    // 19 digits always fit in 64 bits.
    constexpr std::size_t kMaxDigits = 19;
    if (text.empty() || text.size() > kMaxDigits) {
        return std::nullopt;
    }
    std::uint64_t size = 0;
    for (const char c : text) {
        if (!IsDigit(c)) {
            return std::nullopt;
        }
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return size;
}

}  // namespace kestrin
