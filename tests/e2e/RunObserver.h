#pragma once

#include <atomic>
#include <filesystem>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/UpdateWatcher.h"

namespace kestrin::test {

// The panel as the screen showed it at one moment.
struct PanelPicture {
    std::wstring text;                  // the panel's caption then
    std::vector<std::uint32_t> pixels;  // its pixels, rows from the top; empty when none came
};

// What a RunObserver saw.
struct ObservedRun {
    bool placed = false;     // the main window reached the observer's screen slot
    bool statusRed = false;  // pure red in the uncovered part of the panel after the status changed
    std::optional<Clock::time_point> goneAt;  // when the watched file was first seen missing
    // With ObserverOptions::askAnswers: how often the window was asked whether it answers, how
    // often it did not within the time-out, and the longest answer.
    int asks = 0;
    int unanswered = 0;
    std::chrono::milliseconds longestAnswer{0};
    // With ObserverOptions::pictures: the panel at each of those times after the window reached
    // its slot, as far as the window lasted.
    std::vector<PanelPicture> pictures;
    // With ObserverOptions::closeAfter: when the close was asked, and when the window was first
    // seen off the screen after that.
    std::optional<Clock::time_point> closeAskedAt;
    std::optional<Clock::time_point> hiddenAt;
};

// What a RunObserver does besides placing the window and reading red.
struct ObserverOptions {
    std::filesystem::path watchGone;  // when set: notes when this file is first seen missing
    // Asks the window every 200 ms, from its first showing until it is gone, whether it answers:
    // WM_NULL sent with a time-out of 500 ms, as the system asks before it calls a window hung.
    bool askAnswers = false;
    std::vector<std::chrono::milliseconds> pictures;
    // When set: this long after the window reached its slot, it is asked to close (WM_CLOSE, as
    // Alt+F4 asks), as a user closes a window that has no close button.
    std::optional<std::chrono::milliseconds> closeAfter;
};

// Watches one run of the Update.exe at `program` from a thread of its own, beside RunUpdate
// (which starts the program and closes its message boxes), so that runs of several test
// processes can share the one screen:
// - the main window is moved, once shown, into a screen slot that this observer holds alone
//   among all observers of the Wine prefix (a named mutex per slot), away from the centre where
//   new windows and message boxes appear;
// - red is read only from the panel's pixels that no window above it covers, so the red of
//   another run's window is never taken for this one's.
// When `watchGone` is set, the time at which that file is first seen missing is noted too.
// The slot is held from construction until Stop; construction waits for a free one.
class RunObserver {
  public:
    RunObserver(std::filesystem::path program, std::filesystem::path watchGone = {});
    RunObserver(std::filesystem::path program, ObserverOptions options);
    ~RunObserver();
    RunObserver(const RunObserver&) = delete;
    RunObserver& operator=(const RunObserver&) = delete;

    // Stops watching and gives what was seen. Further calls give the same.
    ObservedRun Stop();

  private:
    void Watch();
    void AskAnswers();

    std::filesystem::path program_;
    ObserverOptions options_;
    std::atomic<void*> form_{nullptr};  // HWND of the main window, once found
    void* slotMutex_ = nullptr;         // HANDLE of the held slot
    int slot_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex seenLock_;
    ObservedRun seen_;
    std::thread thread_;
    std::thread asker_;
    struct Asked {
        int asks = 0;
        int unanswered = 0;
        std::chrono::milliseconds longest{0};
    } asked_;
};

}  // namespace kestrin::test
