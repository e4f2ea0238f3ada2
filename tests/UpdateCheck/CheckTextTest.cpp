/*
 * Checks the words that describe how a download went: which mode carried it, why the other mode
 * failed first, and what the marker file will cause next time. Each table row gives the flags of
 * one transfer and the text they must produce. The loop turns the flags into a TransferOutcome and
 * hands it to TransferModeText together with the remembered mode. No network or file is involved,
 * so the rows do not depend on each other.
 */
#include "UpdateCheck/CheckText.h"

#include <gtest/gtest.h>

#include <string>

#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

// The download line's account of the data-connection mode, for each way a transfer can go: the
// marker's remark only where the remembered active mode made no data connection.
TEST(TransferModeText, NamesTheModeThatCarriedTheFileAndWhatTheMarkerWillDo) {
    constexpr wchar_t kNoData[] = L"The server refused an active data connection (reply 500)";
    const std::wstring markerRemark =
        L"; TIdFTP-Last-Passive.txt makes the next run of Update.exe try active mode first "
        L"(delete it to start in passive mode)";
    const struct {
        const char* name;
        bool fetched;
        bool passive;
        // True when `passive` names the second mode tried, after the first made no data
        // connection. With passive and switched both true the text blames active mode, and the
        // marker's remark follows only if rememberedPassive is false.
        bool switched;
        bool rememberedPassive;
        std::wstring expected;
    } rows[] = {
        {"passive, as remembered", true, true, false, true, L"in passive mode"},
        {"active, as remembered", true, false, false, false, L"in active mode"},
        {"remembered active made no data connection, passive carried", true, true, true, false,
         L"in passive mode; active mode made no data connection: " + std::wstring(kNoData) +
             markerRemark},
        {"remembered active made no data connection, passive failed too", false, true, true, false,
         L"in passive mode; active mode made no data connection: " + std::wstring(kNoData) +
             markerRemark},
        // The login fell back to active mode: the marker is absent and names passive.
        {"active after the login's fallback made no data connection", true, true, true, true,
         L"in passive mode; active mode made no data connection: " + std::wstring(kNoData)},
        {"passive made no data connection, active carried", true, false, true, true,
         L"in active mode; passive mode made no data connection: " + std::wstring(kNoData)},
        {"passive after the login's fallback made no data connection", true, false, true, false,
         L"in active mode; passive mode made no data connection: " + std::wstring(kNoData)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TransferOutcome outcome;
        outcome.Fetched = row.fetched;
        outcome.Passive = row.passive;
        outcome.Switched = row.switched;
        // Only a switch leaves a reason behind; a row without one passes an empty text and expects
        // just the mode.
        outcome.FirstError = row.switched ? kNoData : L"";
        EXPECT_EQ(WideToUtf8(TransferModeText(outcome, row.rememberedPassive)),
                  WideToUtf8(row.expected));
    }
}

}  // namespace
}  // namespace kestrin
