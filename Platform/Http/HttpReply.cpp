#include "Platform/Http/HttpReply.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrin {
namespace {

[[noreturn]] void Malformed(const wchar_t* what) {
    throw HttpError(std::wstring(L"The server's reply is malformed: ") + what,
                    HttpFailureKind::Fetch);
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// A decimal number of digits alone that fits 64 bits; none otherwise.
std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// The characters of a field name (RFC 9110 token).
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Days from 1970-01-01 to the date (proleptic Gregorian; H. Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Reads a fixed number of digits from the front of `text`.
bool TakeDigits(std::string_view& text, std::size_t count, unsigned& value) {
    if (text.size() < count) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    text.remove_prefix(count);
    return true;
}

bool TakeText(std::string_view& text, std::string_view expected) {
    if (!text.starts_with(expected)) {
        return false;
    }
    text.remove_prefix(expected.size());
    return true;
}

// "Jan".."Dec" as 1..12; 0 for anything else.
unsigned TakeMonth(std::string_view& text) {
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (unsigned i = 0; i < 12; ++i) {
        if (TakeText(text, kMonths[i])) {
            return i + 1;
        }
    }
    return 0;
}

// "HH:MM:SS" in seconds; false when malformed or out of range (a leap second is taken as 59).
bool TakeTime(std::string_view& text, std::int64_t& seconds) {
    unsigned hour = 0, minute = 0, second = 0;
    if (!TakeDigits(text, 2, hour) || !TakeText(text, ":") || !TakeDigits(text, 2, minute) ||
        !TakeText(text, ":") || !TakeDigits(text, 2, second) || hour > 23 || minute > 59 ||
        second > 60) {
        return false;
    }
    seconds = hour * 3600 + minute * 60 + std::min(second, 59u);
    return true;
}

bool DayFits(unsigned year, unsigned month, unsigned day) {
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day < 1 || day > kDays[month - 1]) {
        return false;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month != 2 || day < 29 || leap;
}

}  // namespace

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
    static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view kLongDays[] = {
        "Monday,", "Tuesday,", "Wednesday,", "Thursday,", "Friday,", "Saturday,", "Sunday,"};
    unsigned year = 0, month = 0, day = 0;
    std::int64_t time = 0;
    bool taken = false;
    for (const std::string_view longDay : kLongDays) {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year is read as 19YY from 70
        // and 20YY below, which no retry in this century can mistake.
        if (TakeText(text, longDay)) {
            unsigned shortYear = 0;
            if (!TakeText(text, " ") || !TakeDigits(text, 2, day) || !TakeText(text, "-") ||
                (month = TakeMonth(text)) == 0 || !TakeText(text, "-") ||
                !TakeDigits(text, 2, shortYear) || !TakeText(text, " ") || !TakeTime(text, time) ||
                !TakeText(text, " GMT") || !text.empty()) {
                return std::nullopt;
            }
            year = shortYear + (shortYear >= 70 ? 1900 : 2000);
            taken = true;
            break;
        }
    }
    for (const std::string_view shortDay : kDays) {
        if (taken || !TakeText(text, shortDay)) {
            continue;
        }
        if (TakeText(text, ", ")) {
            // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
            if (!TakeDigits(text, 2, day) || !TakeText(text, " ") ||
                (month = TakeMonth(text)) == 0 || !TakeText(text, " ") ||
                !TakeDigits(text, 4, year) || !TakeText(text, " ") || !TakeTime(text, time) ||
                !TakeText(text, " GMT") || !text.empty()) {
                return std::nullopt;
            }
        } else {
            // asctime: "Sun Nov  6 08:49:37 1994" (the day padded with a blank).
            if (!TakeText(text, " ") || (month = TakeMonth(text)) == 0 || !TakeText(text, " ")) {
                return std::nullopt;
            }
            if (!text.empty() && text.front() == ' ') {
                text.remove_prefix(1);
                if (!TakeDigits(text, 1, day)) {
                    return std::nullopt;
                }
            } else if (!TakeDigits(text, 2, day)) {
                return std::nullopt;
            }
            if (!TakeText(text, " ") || !TakeTime(text, time) || !TakeText(text, " ") ||
                !TakeDigits(text, 4, year) || !text.empty()) {
                return std::nullopt;
            }
        }
        taken = true;
        break;
    }
    if (!taken || !DayFits(year, month, day)) {
        return std::nullopt;
    }
    return DaysFromCivil(year, month, day) * 86400 + time;
}

bool HttpHeadParser::AddLine(std::string_view line) {
    if (line.size() > kMaxHttpLineLength) {
        Malformed(L"a line is too long");
    }
    bytes_ += line.size() + 2;
    if (bytes_ > kMaxHttpHeadBytes) {
        Malformed(L"the head is too long");
    }
    if (!statusSeen_) {
        // "HTTP/1.1 200 OK": the version, one space, three digits, then a space or nothing.
        if (line.size() < 12 || !(line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 "))) {
            Malformed(L"no HTTP/1 status line");
        }
        const std::string_view code = line.substr(9, 3);
        if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (line.size() > 12 && line[12] != ' ')) {
            Malformed(L"no three-digit status");
        }
        head_.Status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        if (head_.Status < 100 || head_.Status > 599) {
            Malformed(L"a status outside 100..599");
        }
        statusSeen_ = true;
        return false;
    }
    if (line.empty()) {
        if (head_.Chunked) {
            // The chunked framing decides the body's end; a length beside it is not used.
            head_.ContentLength.reset();
        }
        if (!head_.RetryAfterSeconds && retryAfterDate_ && date_) {
            head_.RetryAfterSeconds =
                static_cast<std::uint64_t>(std::max<std::int64_t>(*retryAfterDate_ - *date_, 0));
        }
        return true;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        Malformed(L"a folded header line");
    }
    if (++fields_ > kMaxHttpHeaderFields) {
        Malformed(L"too many header fields");
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        Malformed(L"a header line without a name");
    }
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) {
        Malformed(L"a header name with a character a name cannot hold");
    }
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (value.find('\0') != std::string_view::npos) {
        Malformed(L"a NUL in a header value");
    }
    AddField(name, value);
    return false;
}

void HttpHeadParser::AddField(std::string_view name, std::string_view value) {
    if (SameWord(name, "Content-Length")) {
        // A list of equal values ("5, 5") is one length; different ones are no length at all.
        std::string_view rest = value;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const auto length = ParseDecimal(TrimBlanks(rest.substr(0, comma)));
            if (!length) {
                Malformed(L"a Content-Length that is no decimal number");
            }
            if (head_.ContentLength && *head_.ContentLength != *length) {
                Malformed(L"two different Content-Length values");
            }
            head_.ContentLength = length;
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    } else if (SameWord(name, "Transfer-Encoding")) {
        if (!SameWord(value, "chunked") || head_.Chunked) {
            Malformed(L"a transfer coding other than chunked");
        }
        head_.Chunked = true;
    } else if (SameWord(name, "Content-Encoding")) {
        if (!SameWord(value, "identity")) {
            Malformed(L"a content coding other than identity");
        }
    } else if (SameWord(name, "Retry-After")) {
        head_.RetryAfterSeconds = ParseDecimal(value);
        retryAfterDate_ = head_.RetryAfterSeconds ? std::nullopt : ParseHttpDate(value);
    } else if (SameWord(name, "Date")) {
        date_ = ParseHttpDate(value);
    } else if (SameWord(name, "Location")) {
        head_.Location = std::string(value);
    } else if (SameWord(name, "Proxy-Authenticate")) {
        if (head_.ProxyAuthenticate.size() < kMaxAuthenticateFields) {
            head_.ProxyAuthenticate.emplace_back(value);
        }
    } else if (SameWord(name, "Connection") || SameWord(name, "Proxy-Connection")) {
        if (SameWord(value, "close")) {
            head_.ConnectionClose = true;
        }
    }
}

void ChunkedDecoder::NextChunk() noexcept {
    state_ = State::Size;
    remaining_ = 0;
    digits_ = 0;
    extension_ = 0;
}

std::size_t ChunkedDecoder::Decode(std::string_view& input, char* out, std::size_t outSize) {
    std::size_t copied = 0;
    while (!input.empty() && state_ != State::Done) {
        const char c = input.front();
        switch (state_) {
            case State::Size: {
                const int digit = HexValue(c);
                if (digit >= 0) {
                    if (++digits_ > kMaxChunkSizeDigits ||
                        remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
                        Malformed(L"a chunk size that is too large");
                    }
                    remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
                    break;
                }
                if (digits_ == 0) {
                    Malformed(L"a chunk without its size");
                }
                if (c == ';' || c == ' ' || c == '\t') {
                    state_ = State::Extension;
                } else if (c == '\r') {
                    state_ = State::SizeLf;
                } else if (c == '\n') {
                    state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
                } else {
                    Malformed(L"a chunk size that is no hex number");
                }
                break;
            }
            case State::Extension:
                if (c == '\r') {
                    state_ = State::SizeLf;
                } else if (c == '\n') {
                    state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
                } else if (++extension_ > kMaxChunkExtensionBytes) {
                    Malformed(L"a chunk extension that is too long");
                }
                break;
            case State::SizeLf:
                if (c != '\n') {
                    Malformed(L"a chunk size line without its line end");
                }
                state_ = remaining_ == 0 ? State::TrailerStart : State::Data;
                break;
            case State::Data: {
                if (copied == outSize) {
                    return copied;
                }
                const std::size_t take = static_cast<std::size_t>(
                    std::min<std::uint64_t>({remaining_, input.size(), outSize - copied}));
                std::memcpy(out + copied, input.data(), take);
                copied += take;
                remaining_ -= take;
                input.remove_prefix(take);
                if (remaining_ == 0) {
                    state_ = State::DataCr;
                }
                continue;
            }
            case State::DataCr:
                if (c == '\r') {
                    state_ = State::DataLf;
                } else if (c == '\n') {
                    NextChunk();
                } else {
                    Malformed(L"a chunk longer than its size");
                }
                break;
            case State::DataLf:
                if (c != '\n') {
                    Malformed(L"a chunk longer than its size");
                }
                NextChunk();
                break;
            case State::TrailerStart:
                if (c == '\r') {
                    state_ = State::EndLf;
                } else if (c == '\n') {
                    state_ = State::Done;
                } else {
                    state_ = State::TrailerLine;
                    continue;  // the byte is counted as part of the line
                }
                break;
            case State::TrailerLine:
                if (++trailer_ > kMaxChunkTrailerBytes) {
                    Malformed(L"a trailer that is too long");
                }
                if (c == '\r') {
                    state_ = State::TrailerLf;
                } else if (c == '\n') {
                    state_ = State::TrailerStart;
                }
                break;
            case State::TrailerLf:
                if (c != '\n') {
                    Malformed(L"a trailer line without its line end");
                }
                state_ = State::TrailerStart;
                break;
            case State::EndLf:
                if (c != '\n') {
                    Malformed(L"the end of the body without its line end");
                }
                state_ = State::Done;
                break;
            case State::Done:
                break;
        }
        input.remove_prefix(1);
    }
    return copied;
}

}  // namespace kestrin
