// The reply's head and the chunked framing, parsed apart from any socket: what a server may send
// and what the client must refuse.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Http/HttpReply.h"

namespace kestrin {
namespace {

// The head of `text`, split at LF with one CR before it dropped, as the client splits it.
HttpHead HeadOf(std::string_view text) {
    HttpHeadParser parser;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (parser.AddLine(line)) {
            return parser.Head();
        }
    }
    ADD_FAILURE() << "the head did not end";
    return {};
}

TEST(HttpHead, ReadsWhatTheClientUses) {
    const HttpHead head = HeadOf(
        "HTTP/1.1 503 Service Unavailable\r\nServer: x\r\nretry-after:  30 \r\n"
        "Location: https://b.test/x/\r\nContent-Length: 5, 5\r\n\r\n");
    EXPECT_EQ(head.Status, 503);
    EXPECT_EQ(head.RetryAfterSeconds, 30u);
    EXPECT_EQ(head.Location, "https://b.test/x/");
    EXPECT_EQ(head.ContentLength, 5u);
    EXPECT_FALSE(head.Chunked);
}

TEST(HttpHead, ChunkedWinsOverALengthAndADateIsNoRetryAfter) {
    const HttpHead head = HeadOf(
        "HTTP/1.0 200\r\nContent-Length: 10\r\nTransfer-Encoding: Chunked\r\n"
        "Retry-After: Fri, 31 Dec 1999 23:59:59 GMT\r\n\r\n");
    EXPECT_EQ(head.Status, 200);
    EXPECT_TRUE(head.Chunked);
    EXPECT_FALSE(head.ContentLength);
    EXPECT_FALSE(head.RetryAfterSeconds);
}

// The three forms of a date a recipient must take, and what is no date. 784111777 is
// 1994-11-06 08:49:37 UTC.
TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        {"Tuesday, 05-Jan-27 10:00:00 GMT", 1799143200},
        {"Sun, 06 Nov 1994 08:49:60 GMT", 784111799},  // a leap second, taken as :59
        {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
        {"1994-11-06T08:49:37Z", std::nullopt},
        {"", std::nullopt},
        {"Sun", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ParseHttpDate(row.text), row.seconds) << row.text;
    }
}

// A Retry-After date counts from the reply's own Date, whatever the client's clock says.
TEST(HttpHead, ARetryAfterDateCountsFromTheRepliesOwnDate) {
    const struct {
        const char* fields;
        std::optional<std::uint64_t> seconds;
    } rows[] = {
        {"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nRetry-After: Sun, 06 Nov 1994 08:50:22 GMT\r\n",
         45u},
        // In either order, and in another form than the Date's.
        {"Retry-After: Sun Nov  6 08:50:22 1994\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 45u},
        // A date already past: at once.
        {"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nRetry-After: Sat, 05 Nov 1994 08:49:37 GMT\r\n",
         0u},
        // No Date, or one that is no date: no Retry-After.
        {"Retry-After: Sun, 06 Nov 1994 08:50:22 GMT\r\n", std::nullopt},
        {"Date: yesterday\r\nRetry-After: Sun, 06 Nov 1994 08:50:22 GMT\r\n", std::nullopt},
        {"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nRetry-After: soon\r\n", std::nullopt},
        // Seconds stay seconds, with or without a Date.
        {"Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nRetry-After: 7\r\n", 7u},
    };
    for (const auto& row : rows) {
        const HttpHead head = HeadOf(std::string("HTTP/1.1 503 Busy\r\n") + row.fields + "\r\n");
        EXPECT_EQ(head.RetryAfterSeconds, row.seconds) << row.fields;
    }
}

TEST(HttpHead, RefusesWhatItCannotTake) {
    const std::vector<std::string> refused = {
        "HTTP/2 200 OK\r\n\r\n",
        "HTTP/1.1 20 OK\r\n\r\n",
        "HTTP/1.1 2000 OK\r\n\r\n",
        "HTTP/1.1 099 Low\r\n\r\n",
        "ICY 200 OK\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n",
        "HTTP/1.1 200 OK\r\nX: a\r\n folded\r\n\r\n",
        "HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
        "HTTP/1.1 200 OK\r\n: empty name\r\n\r\n",
        "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
        "HTTP/1.1 200 OK\r\n" + std::string(kMaxHttpLineLength + 1, 'a') + "\r\n\r\n",
    };
    for (const std::string& text : refused) {
        EXPECT_THROW((void)HeadOf(text), HttpError) << text;
    }
}

TEST(HttpHead, BoundsTheNumberOfFieldsAndTheWholeHead) {
    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i <= kMaxHttpHeaderFields; ++i) {
        many += "X-" + std::to_string(i) + ": 1\r\n";
    }
    EXPECT_THROW((void)HeadOf(many + "\r\n"), HttpError);
    std::string large = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 10; ++i) {
        large += "X: " + std::string(kMaxHttpLineLength - 10, 'a') + "\r\n";
    }
    EXPECT_THROW((void)HeadOf(large + "\r\n"), HttpError);
}

// Decodes `body` fed in pieces of `step` bytes through an output of `room` bytes; the bytes
// after the body's end are returned in `rest`.
std::string Decode(std::string_view body, std::size_t step, std::size_t room, std::string& rest) {
    ChunkedDecoder decoder;
    std::string out;
    std::vector<char> buffer(room);
    while (!body.empty() && !decoder.Done()) {
        std::string_view piece = body.substr(0, step);
        const std::size_t before = piece.size();
        while (!piece.empty() && !decoder.Done()) {
            const std::size_t got = decoder.Decode(piece, buffer.data(), buffer.size());
            out.append(buffer.data(), got);
        }
        body.remove_prefix(before - piece.size());
    }
    EXPECT_TRUE(decoder.Done());
    rest = std::string(body);
    return out;
}

TEST(ChunkedBody, DecodesInAnyPiecesAndStopsAtItsEnd) {
    const std::string body =
        "5;name=value\r\nhello\r\nA\r\n, chunked!\r\n1\nx\n0\r\nTrailer: t\r\n\r\nNEXT";
    for (const std::size_t step : {1u, 2u, 7u, 1000u}) {
        for (const std::size_t room : {1u, 3u, 64u}) {
            std::string rest;
            EXPECT_EQ(Decode(body, step, room, rest), "hello, chunked!x") << step << " " << room;
            EXPECT_EQ(rest, "NEXT");
        }
    }
}

TEST(ChunkedBody, RefusesMalformedFraming) {
    const std::vector<std::string> refused = {
        "g\r\n",                  // no hex size
        "\r\n",                   // no size at all
        "5\r\nhelloX\r\n",        // longer than its size
        "5\rX",                   // CR without LF
        "11111111111111111\r\n",  // 17 digits
        "1;" + std::string(kMaxChunkExtensionBytes + 1, 'e') + "\r\n",
        "0\r\n" + std::string(kMaxChunkTrailerBytes + 1, 't'),
    };
    for (const std::string& text : refused) {
        ChunkedDecoder decoder;
        std::string_view input = text;
        char out[64];
        EXPECT_THROW(
            {
                while (!input.empty() && !decoder.Done()) {
                    (void)decoder.Decode(input, out, sizeof out);
                }
            },
            HttpError)
            << text.substr(0, 40);
    }
}

TEST(ChunkedBody, ASizeAsLargeAsSixtyFourBitsIsTaken) {
    ChunkedDecoder decoder;
    std::string_view input = "ffffffffffffffff\r\nab";
    char out[8];
    EXPECT_EQ(decoder.Decode(input, out, sizeof out), 2u);
    EXPECT_FALSE(decoder.Done());
}

}  // namespace
}  // namespace kestrin
