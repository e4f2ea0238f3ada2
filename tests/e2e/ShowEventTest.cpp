// The show event as the user meets it, with the real Update.exe under Wine (where the user is an
// administrator and the firewall objects fail, so every file's rule fails to be added): the
// message boxes that report the failures, and the first tick of the run after them.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "StrLib/StrLib.h"
#include "tests/support/RealProgram.h"
#include "tests/e2e/RunObserver.h"
#include "tests/e2e/UpdateWatcher.h"
#include "tests/support/TestServers.h"

namespace kestrin::test {
namespace {

namespace servers = test::servers::runfault;  // the address table, tests/servers/addresses

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Nothing listens here: the run fails at once, after its first steps.

// A message box as another process sees it.
struct SeenMessageBox {
    std::wstring caption;
    std::wstring text;
    std::wstring ownerClass;
    bool ownerDisabled = false;  // modal: its owner takes no input while it is up
    std::vector<std::pair<int, std::wstring>> buttons;  // visible buttons: id and text
    bool icon = false;  // a visible picture control that holds an icon
};

BOOL CALLBACK CollectWindow(HWND window, LPARAM context) {
    reinterpret_cast<std::vector<HWND>*>(context)->push_back(window);
    return TRUE;
}

BOOL CALLBACK DescribeControl(HWND control, LPARAM context) {
    auto* seen = reinterpret_cast<SeenMessageBox*>(context);
    if (!IsWindowVisible(control)) {
        return TRUE;
    }
    const std::wstring className = WindowString(GetClassNameW, control);
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    if (className == L"Button") {
        seen->buttons.emplace_back(GetDlgCtrlID(control), WindowString(GetWindowTextW, control));
    } else if (className == L"Static" && (style & SS_TYPEMASK) == SS_ICON) {
        DWORD_PTR icon = 0;
        if (SendMessageTimeoutW(control, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, 2000, &icon) != 0 &&
            icon != 0) {
            seen->icon = true;
        }
    }
    return TRUE;
}

SeenMessageBox Describe(HWND box) {
    SeenMessageBox seen;
    seen.caption = WindowString(GetWindowTextW, box);
    wchar_t text[2048];
    const UINT n = GetDlgItemTextW(box, 0xFFFF, text, 2048);
    seen.text.assign(text, n);
    HWND owner = GetWindow(box, GW_OWNER);
    if (owner != nullptr) {
        seen.ownerClass = WindowString(GetClassNameW, owner);
        seen.ownerDisabled = IsWindowEnabled(owner) == FALSE;
    }
    EnumChildWindows(box, &DescribeControl, reinterpret_cast<LPARAM>(&seen));
    return seen;
}

// The firewall's failures are told in the platform's plain message box: the text, an OK button
// and nothing else, no icon, captioned with the program file's name up to its first dot, modal
// to the main window. Each box is looked at before it is closed with OK.
TEST(ShowEventTest, FirewallFailuresAreToldInPlainModalBoxes) {
    const ProgramFolder folder(L"plain-boxes");
    folder.WriteSettings(servers::kConnectionRefused);
    const std::wstring program = (folder.Path() / L"Update.exe").wstring();
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, folder.Path().c_str(), &startup, &process));
    CloseHandle(process.hThread);

    std::vector<SeenMessageBox> boxes;
    std::set<HWND> closed;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (boxes.size() < 5 && Clock::now() < deadline &&
           WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
        // Update.exe has one thread, which owns its every window.
        std::vector<HWND> windows;
        EnumThreadWindows(process.dwThreadId, &CollectWindow, reinterpret_cast<LPARAM>(&windows));
        for (HWND window : windows) {
            if (WindowString(GetClassNameW, window) != L"#32770" || !IsWindowVisible(window) ||
                closed.count(window) != 0) {
                continue;
            }
            // A moment for the box to lay out its controls once it shows.
            std::this_thread::sleep_for(milliseconds(100));
            boxes.push_back(Describe(window));
            closed.insert(window);
            PostMessageW(window, WM_COMMAND, IDOK, 0);
            while (IsWindow(window) && Clock::now() < deadline) {
                std::this_thread::sleep_for(milliseconds(5));
            }
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    TerminateProcess(process.hProcess, 0);
    WaitForSingleObject(process.hProcess, 10000);
    CloseHandle(process.hProcess);

    ASSERT_EQ(boxes.size(), 5u) << "one box per program file";
    for (const SeenMessageBox& box : boxes) {
        const std::string what = WideToUtf8(box.text);
        EXPECT_EQ(box.caption, L"Update") << what;
        EXPECT_EQ(box.text.rfind(L"EOle", 0), 0u) << what;
        EXPECT_EQ(box.buttons, (std::vector<std::pair<int, std::wstring>>{{IDOK, L"OK"}})) << what;
        EXPECT_FALSE(box.icon) << what;
        EXPECT_EQ(box.ownerClass, L"TMainForm") << what;
        EXPECT_TRUE(box.ownerDisabled) << what;
    }
}

// The first tick: its first visible effect, the removal of an old copy of the update program,
// comes half a second after the show event. The show event ends just before the window becomes
// visible, and the watchers see that and the removal within a few milliseconds, so the effect is
// looked for between 450 ms and 500 ms plus a slack of 500 ms for Wine's timer and the Internet
// test before it (on the machine of the tests it comes 530 to 630 ms after). A timer armed with
// another interval, or a first tick that waits for anything, falls outside.
TEST(ShowEventTest, TheFirstTickComesHalfASecondAfterTheShowEvent) {
    constexpr long long kSlack = 500;
    const ProgramFolder folder(L"first-tick");
    folder.WriteSettings(servers::kConnectionRefused);
    const fs::path oldCopy = folder.Path() / L"UpdateContractor.exe";
    WriteAll(oldCopy, "an old update program");

    RunObserver observer(folder.Path() / L"Update.exe", oldCopy);
    RunOptions options;
    options.programFolder = folder.Path();
    options.recordFile = folder.RecordFile();
    const RunReport report = RunUpdate(options);
    const ObservedRun seen = observer.Stop();

    ASSERT_TRUE(report.exited);
    ASSERT_TRUE(report.windowShownAt.has_value());
    ASSERT_TRUE(seen.goneAt.has_value()) << "the old copy was never removed";
    const long long after =
        std::chrono::duration_cast<milliseconds>(*seen.goneAt - *report.windowShownAt).count();
    EXPECT_GE(after, 450) << "the old copy went " << after << " ms after the window showed";
    EXPECT_LE(after, 500 + kSlack)
        << "the old copy went " << after << " ms after the window showed";
}

}  // namespace
}  // namespace kestrin::test
