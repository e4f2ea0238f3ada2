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

}  // namespace
}  // namespace kestrin
