#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/e2e/UpdateWatcher.h"

namespace kestrin::test {

// What a RunObserver saw.
struct ObservedRun {
    bool placed = false;     // the main window reached the observer's screen slot
    bool statusRed = false;  // pure red in the uncovered part of the panel after the status changed
    std::optional<Clock::time_point> goneAt;  // when the watched file was first seen missing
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
    ~RunObserver();
    RunObserver(const RunObserver&) = delete;
    RunObserver& operator=(const RunObserver&) = delete;

    // Stops watching and gives what was seen. Further calls give the same.
    ObservedRun Stop();

  private:
    void Watch();

    std::filesystem::path program_;
    std::filesystem::path watchGone_;
    void* slotMutex_ = nullptr;  // HANDLE of the held slot
    int slot_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex seenLock_;
    ObservedRun seen_;
    std::thread thread_;
};

}  // namespace kestrin::test
