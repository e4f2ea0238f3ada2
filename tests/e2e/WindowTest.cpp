// The window while the run waits, as the user meets it: the real Update.exe under Wine against a
// download slowed to some 15 s, a server that never answers CWD (the 15 s bound) and one that
// answers every connection 421 (the busy servers' minute). A watcher asks the window every 200 ms
// whether it answers (WM_NULL with a time-out of 500 ms, as the system asks before it calls a
// window hung), from its first showing to its close: it always does. The texts and their times
// are those of the run; during the slow download the panel's picture changes while its text
// stays.
//
// The rows run side by side: each window gets a screen slot of its own (RunObserver), which is
// also where the pictures are taken.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "tests/e2e/RunObserver.h"
#include "tests/e2e/UpdateWatcher.h"
#include "tests/support/RealProgram.h"
#include "tests/support/TestServers.h"

namespace kestrin::test {
namespace {

namespace servers = test::servers;
using std::chrono::milliseconds;

long long Between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

struct WaitRow {
    const char* name;
    const char* server;
    bool runSet;               // the server is one of the set "run" (else "runfault")
    const wchar_t* text;       // the status text shown in red; nullptr: handed over
    long long waitsAtLeastMs;  // from the window's showing to the text (or the close)
    long long waitsAtMostMs;
};

void PrintTo(const WaitRow& row, std::ostream* out) {
    *out << row.name;
}

const WaitRow kRows[] = {
    // About 2 MiB at 128 KiB/s.
    {"SlowDownload", servers::run::kSlowDownload, true, nullptr, 10000, 40000},
    // The updates folder's reply never comes: the read's bound of 15 s.
    {"CwdUnanswered", servers::runfault::kWindowCwdUnanswered, false, kCannotConnect, 14500, 30000},
    // Turned away at every try for the busy servers' minute.
    {"AlwaysBusy", servers::runfault::kWindowBusy, false, kCannotConnect, 55000, 80000},
};

// The pictures of the slow download's panel, this far after the window reached its slot.
const std::vector<milliseconds> kPictureTimes{milliseconds(2500), milliseconds(5300),
                                              milliseconds(7900)};

// Settings of Update.ini for a server of the set "run".
void WriteRunSettings(const ProgramFolder& folder, const char* server) {
    WriteAll(folder.Path() / L"Update.ini",
             std::string("\xEF\xBB\xBF[Settings]\r\nServerAddress=") + server + "\r\nServerUser=" +
                 servers::run::kUser + "\r\nServerPassword=" + servers::run::kPassword +
                 "\r\nServerSite=" + servers::run::kSite + "\r\nUpdatePublisher=" + kTestPublisher +
                 "\r\n");
}

// What one watched run of the folder's Update.exe showed.
struct WatchedRun {
    RunReport report;
    ObservedRun seen;
};

// Runs the folder's Update.exe under `watch` (its window always asked whether it answers) for at
// most `limit`.
WatchedRun RunWatched(const ProgramFolder& folder, ObserverOptions watch, milliseconds limit) {
    watch.askAnswers = true;
    RunObserver observer(folder.Path() / L"Update.exe", watch);
    WatchedRun run;
    run.report = RunUpdateIn(folder.Path(), folder.RecordFile(), limit);
    run.seen = observer.Stop();
    return run;
}

class WindowTest : public ::testing::TestWithParam<WaitRow> {};

TEST_P(WindowTest, AnswersWhileTheRunWaitsAndShowsWhatItShowedBefore) {
    const WaitRow& row = GetParam();
    ProgramFolder folder(Utf8ToWide(row.name));
    if (row.runSet) {
        WriteRunSettings(folder, row.server);
    } else {
        folder.WriteSettings(row.server);
    }
    ObserverOptions watch;
    if (row.text == nullptr) {
        watch.pictures = kPictureTimes;
    }
    const milliseconds limit(120000);
    const auto [report, seen] = RunWatched(folder, watch, limit);

    ASSERT_EQ(NotRunToTheEnd(report, limit), "");
    EXPECT_EQ(report.exitCode, 0u);
    ASSERT_TRUE(report.windowShownAt.has_value());
    EXPECT_TRUE(seen.placed) << "the window never reached its own place on the screen";

    // Asked about every 200 ms for as long as the run waited: never left without an answer.
    EXPECT_GE(seen.asks, static_cast<int>(row.waitsAtLeastMs / 400));
    EXPECT_EQ(seen.unanswered, 0) << "the window did not answer " << seen.unanswered << " of "
                                  << seen.asks << " times";
    EXPECT_LE(seen.longestAnswer.count(), 500);

    if (row.text == nullptr) {
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading}));
        const long long lasted = Between(*report.windowShownAt, report.exitedAt);
        EXPECT_GE(lasted, row.waitsAtLeastMs);
        EXPECT_LE(lasted, row.waitsAtMostMs);
        EXPECT_TRUE(folder.WaitForRecord(milliseconds(15000)))
            << "the update program was not started";
        ASSERT_EQ(seen.pictures.size(), kPictureTimes.size()) << "the window went too early";
        for (const PanelPicture& picture : seen.pictures) {
            EXPECT_EQ(picture.text, kDownloading);
            EXPECT_FALSE(picture.pixels.empty());
        }
        // A mark without a total comes back to where it was every few seconds: of three
        // pictures, some two in a row differ.
        EXPECT_TRUE(seen.pictures[0].pixels != seen.pictures[1].pixels ||
                    seen.pictures[1].pixels != seen.pictures[2].pixels)
            << "the panel looked the same for seconds while the file arrived";
    } else {
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading, row.text}));
        EXPECT_TRUE(seen.statusRed) << "the status text is not drawn in pure red";
        ASSERT_TRUE(report.statusChangedAt.has_value());
        const long long waited = Between(*report.windowShownAt, *report.statusChangedAt);
        EXPECT_GE(waited, row.waitsAtLeastMs);
        EXPECT_LE(waited, row.waitsAtMostMs);
        const long long shownFor = Between(*report.statusChangedAt, report.exitedAt);
        EXPECT_GE(shownFor, 4500);
        EXPECT_LE(shownFor, 9000);
        EXPECT_FALSE(folder.WaitForRecord(milliseconds(300))) << "a program was started";
        // Nothing of a download is left.
        EXPECT_FALSE(std::filesystem::exists(folder.Path() / L"UpdateContractor.exe"));
        EXPECT_FALSE(std::filesystem::exists(folder.Path() / L"UpdateContractor.exe.part"));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WindowTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<WaitRow>& row) {
                             return std::string(row.param.name);
                         });

// Closes the window of `folder`'s Update.exe (whose settings are written) 3 s after it shows:
// it goes from the screen at once, and the program ends within moments, once the run has stopped:
// nothing was started, nothing of the download is left, the exit code is 0.
void ExpectAClosedWindowGoesAtOnce(const ProgramFolder& folder) {
    WriteAll(folder.Path() / L"UpdateContractor.exe", "an old copy");
    ObserverOptions watch;
    watch.closeAfter = milliseconds(3000);
    const milliseconds limit(60000);
    const auto [report, seen] = RunWatched(folder, watch, limit);

    ASSERT_EQ(NotRunToTheEnd(report, limit), "");
    EXPECT_EQ(report.exitCode, 0u);
    ASSERT_TRUE(seen.closeAskedAt.has_value()) << "the window went before it was closed";
    ASSERT_TRUE(seen.hiddenAt.has_value());
    EXPECT_LE(Between(*seen.closeAskedAt, *seen.hiddenAt), 1000);
    EXPECT_EQ(seen.unanswered, 0);
    EXPECT_LE(Between(*seen.closeAskedAt, report.exitedAt), 5000);
    EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading}));
    EXPECT_FALSE(folder.WaitForRecord(milliseconds(300))) << "a program was started";
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / L"UpdateContractor.exe"));
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / L"UpdateContractor.exe.part"));
}

// The window has no close button; closed all the same while the file arrives (WM_CLOSE, as Alt+F4
// sends it), it goes at once: the download stops, the rest of the file (some ten seconds) is not
// waited for.
TEST(WindowCloseTest, AClosedWindowGoesAtOnceAndLeavesNothingRunnable) {
    ProgramFolder folder(L"ClosedDuringTheDownload");
    WriteRunSettings(folder, servers::run::kSlowDownloadClosed);
    ExpectAClosedWindowGoesAtOnce(folder);
}

// Closed while the run waits for a server's greeting that never comes: the wait ends with the
// close, not at its 15 s bound, so the program does not linger hidden.
TEST(WindowCloseTest, AClosedWindowGoesAtOnceWhileTheServerNeverAnswers) {
    ProgramFolder folder(L"ClosedWhileUnanswered");
    folder.WriteSettings(servers::runfault::kWindowCloseGreeting);
    ExpectAClosedWindowGoesAtOnce(folder);
}

}  // namespace
}  // namespace kestrin::test
