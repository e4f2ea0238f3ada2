/*
 * Checks the parsing of FTP server replies without a server: reply lines and reply texts are given
 * as literals and the results compared with tables. The parser is stateful and takes one line at a
 * time, reporting when a reply is complete, and only then do the tests read its code and texts.
 * The port and size functions take a reply's text alone, without its code. A bad line throws
 * FtpError, while a text without a usable port gives 0 and one without a usable size gives no
 * value.
 */
#include "Platform/Ftp/FtpReply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Ftp/FtpError.h"

namespace kestrin {
namespace {

// Feeds lines until the parser reports a complete reply; the number of lines it took.
int Feed(FtpReplyParser& parser, const std::vector<std::string>& lines) {
    int used = 0;
    for (const std::string& line : lines) {
        ++used;
        if (parser.AddLine(line)) {
            return used;
        }
    }
    // The lines ran out inside an unfinished reply; -1 matches no row's linesUsed, so the caller's
    // comparison fails.
    return -1;
}

TEST(FtpReplyParser, AssemblesSingleAndMultiLineReplies) {
    const struct {
        std::vector<std::string> lines;
        int code;
        int linesUsed;
        std::string firstText, lastText;
    } cases[] = {
        {{"220 Ready."}, 220, 1, "Ready.", "Ready."},
        {{"200"}, 200, 1, "", ""},
        {{"230-Welcome", "230 Logged in."}, 230, 2, "Welcome", "Logged in."},
        // Text lines inside a multi-line reply may start with digits, even another code, or
        // the same code with a hyphen; only "code space" ends it.
        {{"220-Hello", "  123 text", "331 other code", "220-still going", "220 done"},
         220,
         5,
         "Hello",
         "done"},
        {{"211-Features", "211"}, 211, 2, "Features", ""},
        {{"229 Entering Extended Passive Mode (|||50000|)", "226 extra"},
         229,
         1,
         "Entering Extended Passive Mode (|||50000|)",
         "Entering Extended Passive Mode (|||50000|)"},
    };
    for (const auto& c : cases) {
        FtpReplyParser parser;
        // Feed must run first, as it fills the reply read below. It stops at the completing line,
        // so the 229 row uses 1 of its 2 lines and "226 extra" never reaches the parser.
        EXPECT_EQ(Feed(parser, c.lines), c.linesUsed) << c.lines.front();
        EXPECT_EQ(parser.Reply().Code, c.code) << c.lines.front();
        EXPECT_EQ(parser.Reply().FirstText, c.firstText) << c.lines.front();
        EXPECT_EQ(parser.Reply().LastText, c.lastText) << c.lines.front();
    }
}

TEST(FtpReplyParser, StartsAFreshReplyAfterACompleteOne) {
    FtpReplyParser parser;
    ASSERT_TRUE(parser.AddLine("150 Opening."));
    // The hyphen opens a new multi-line reply, so the finished 150 must leave neither its code nor
    // its first text behind.
    ASSERT_FALSE(parser.AddLine("226-Done"));
    ASSERT_TRUE(parser.AddLine("226 Bye"));
    EXPECT_EQ(parser.Reply().Code, 226);
    EXPECT_EQ(parser.Reply().FirstText, "Done");
}

TEST(FtpReplyParser, RefusesMalformedFirstLines) {
    // A first line needs three digits, the first neither 0 nor 6 here, then a space, a hyphen or
    // the end of the line; a tab does not count.
    const std::string cases[] = {
        "",         "hello there", "22 short",   "2x0 bad digit", "620 first digit six",
        "020 zero", "220Ready",    "220\tReady", "-220 dash",     "abc 220",
    };
    for (const std::string& line : cases) {
        FtpReplyParser parser;
        EXPECT_THROW((void)parser.AddLine(line), FtpError) << line;
    }
}

TEST(FtpReplyParser, BoundsLineLengthAndLineCount) {
    {
        FtpReplyParser parser;
        EXPECT_THROW((void)parser.AddLine("220 " + std::string(kMaxReplyLineLength, 'A')),
                     FtpError);
    }
    {
        FtpReplyParser parser;
        // The limit includes the code and the space: 4 characters plus kMaxReplyLineLength - 4 is
        // exactly the longest line accepted.
        EXPECT_TRUE(parser.AddLine("220 " + std::string(kMaxReplyLineLength - 4, 'A')));
    }
    {
        FtpReplyParser parser;
        ASSERT_FALSE(parser.AddLine("220-Welcome"));
        bool threw = false;
        // The opening line counts too, so the line added at i = kMaxReplyLines - 1 is number
        // kMaxReplyLines + 1, the first one over. The extra 5 rounds let a parser without a bound
        // end the loop and fail the check on threw.
        for (int i = 0; i < kMaxReplyLines + 5 && !threw; ++i) {
            try {
                ASSERT_FALSE(parser.AddLine("220-and more"));
            } catch (const FtpError& error) {
                threw = true;
                EXPECT_EQ(error.ReplyCode(), 220);
                EXPECT_EQ(i, kMaxReplyLines - 1);
            }
        }
        EXPECT_TRUE(threw);
    }
}

TEST(DataPortReplies, ParseEpsvAndPasv) {
    // The delimiter may be another character, such as '!', but the closing one is required and the
    // fields before the port must be empty. Ports run from 1 to 65535, which leaves 0 free to mean
    // failure.
    const struct {
        std::string text;
        int port;
    } epsv[] = {
        {"Entering Extended Passive Mode (|||50000|)", 50000},
        {"ok (!!!21!)", 21},
        {"(|||65535|)", 65535},
        {"(|||65536|)", 0},
        {"(|||0|)", 0},
        {"(|||123456|)", 0},
        {"(||||)", 0},
        {"(|||50000)", 0},
        {"(|1|127.0.0.1|50000|)", 0},
        {"(1111)", 0},
        {"no port here", 0},
        {"(", 0},
    };
    for (const auto& c : epsv) {
        EXPECT_EQ(ParseEpsvPort(c.text), c.port) << c.text;
    }
    // The last two numbers are the port's high and low bytes: 195 * 256 + 80 = 50000. Parentheses
    // are optional, but all six numbers are needed.
    const struct {
        std::string text;
        int port;
    } pasv[] = {
        {"Entering Passive Mode (127,0,0,1,195,80)", 195 * 256 + 80},
        {"Entering Passive Mode 10,1,2,3,0,21", 21},
        {"=127,0,0,1,4,1.", 4 * 256 + 1},
        {"(127,0,0,1,256,1)", 0},
        {"(127,0,0,1,0,0)", 0},
        {"(127,0,0,1,4)", 0},
        {"(1270,0,0,1,4,1)", 0},
        {"", 0},
    };
    for (const auto& c : pasv) {
        EXPECT_EQ(ParsePasvPort(c.text), c.port) << c.text;
    }
}

// The sizes the client judges a secure download by: the 150's "(n bytes)" and SIZE's 213 text,
// which must be the number alone.
TEST(SizeReplies, ParseTheAnnouncedAndTheAskedSize) {
    // The 20-digit value would fit 64 bits exactly, yet it is refused by its length.
    const struct {
        std::string text;
        std::optional<std::uint64_t> size;
    } announced[] = {
        {"Opening BINARY mode data connection for x (1234 bytes)", 1234},
        {"Opening data connection.", std::nullopt},
        {"(18446744073709551615 bytes)", std::nullopt},  // 20 digits
    };
    for (const auto& c : announced) {
        EXPECT_EQ(ParseAnnouncedSize(c.text), c.size) << c.text;
    }
    // Any 19-digit number fits 64 bits, so the digit count alone rules out overflow. A size of 0
    // is a real answer, distinct from no value.
    const struct {
        std::string text;
        std::optional<std::uint64_t> size;
    } sized[] = {
        {"100000", 100000},
        {"0", 0},
        {"9999999999999999999", 9999999999999999999ULL},
        {"10000000000000000000", std::nullopt},  // 20 digits: may not fit
        {"", std::nullopt},
        {"12 bytes", std::nullopt},
        {"-1", std::nullopt},
        {" 12", std::nullopt},
        {"File not found", std::nullopt},
    };
    for (const auto& c : sized) {
        EXPECT_EQ(ParseSizeReply(c.text), c.size) << c.text;
    }
}

}  // namespace
}  // namespace kestrin
