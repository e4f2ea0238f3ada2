// How the check prints a line of its report.
#include "UpdateCheck/CheckReport.h"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(CheckReportTest, ControlAndDirectionCharactersNeverReachTheConsole) {
    const CheckLine line{L"signature", false,
                         L"signed by \"Evil\x1b[2J\r\n\x202E"
                         L"eman\x0085\""};
    EXPECT_EQ(FormatCheckLine(line), L"signature: FAILED - signed by \"Evil?[2J???eman?\"");
}

// The marks and separators that reorder a line or begin a new one without a control character.
TEST(CheckReportTest, LineSeparatorsAndDirectionMarksAreShownAsQuestionMarks) {
    const CheckLine line{L"connect", true,
                         L"a\x2028"
                         L"b\x2029"
                         L"c\x200E"
                         L"d\x200F"
                         L"e\x2066"
                         L"f\x7F"};
    EXPECT_EQ(FormatCheckLine(line), L"connect: ok - a?b?c?d?e?f?");
}

}  // namespace
}  // namespace kestrin
