#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::test {

using Clock = std::chrono::steady_clock;

// A message box that the run showed, as it was seen.
struct SeenBox {
    std::wstring text;
    bool mainWindowVisible = false;  // whether the main window was already visible then
    Clock::time_point closedAt;
};

// The main window's frame and parts, as they were when it first became visible.
struct SeenWindow {
    std::wstring caption;
    int clientWidth = 0;
    int clientHeight = 0;
    long style = 0;
    long exStyle = 0;
    int left = 0;  // the outer frame on the screen
    int top = 0;
    int width = 0;
    int height = 0;
    std::wstring panelText;
    bool panelFillsClient = false;
    int imageLeft = -1;  // relative to the panel
    int imageTop = -1;
    int imageWidth = 0;
    int imageHeight = 0;
};

// What one run of Update.exe did, as another process sees it.
struct RunReport {
    bool started = false;
    unsigned long startError = 0;  // GetLastError of the last start that failed
    Clock::time_point startedAt;
    bool exited = false;
    unsigned long exitCode = 0;
    std::vector<SeenBox> boxes;
    std::optional<SeenWindow> window;
    std::optional<Clock::time_point> windowShownAt;
    // Every status text the panel showed, in order, without repeats.
    std::vector<std::wstring> statusTexts;
    std::optional<Clock::time_point> statusChangedAt;  // the first text other than the first
    bool statusRed = false;  // pure red pixels in the panel after the status changed
    std::optional<Clock::time_point> recordAt;  // when the record file appeared
    Clock::time_point exitedAt;
    bool screenshotTaken = false;
    bool killed = false;  // ended by killWhen
};

struct RunOptions {
    std::filesystem::path programFolder;  // holds Update.exe
    std::filesystem::path recordFile;     // KESTRIN_RECORD for the started update program
    std::chrono::milliseconds limit{60000};
    // When set: a 24-bit BMP of the main window's frame, taken while it is up.
    std::filesystem::path screenshot;
    // When set: asked while the program runs; once it gives true, the program is ended at once
    // (TerminateProcess), as a user ends a frozen window.
    std::function<bool()> killWhen;
};

// Starts Update.exe from the program folder (as its current directory, no arguments), closes
// every message box captioned "Update" with OK, watches the main window and its status panel
// until the program ends, and reports. Kills the program if it outlives the limit.
[[nodiscard]] RunReport RunUpdate(const RunOptions& options);

// RunUpdate for the program folder of one case: Update.exe in `programFolder`, the started
// update program's record in `recordFile`, the program ended after `limit`.
[[nodiscard]] RunReport RunUpdateIn(const std::filesystem::path& programFolder,
                                    const std::filesystem::path& recordFile,
                                    std::chrono::milliseconds limit);

// Why a run cannot be judged: that Update.exe did not start (with the error) or outlived `limit`;
// empty when it started and ended by itself.
[[nodiscard]] std::string NotRunToTheEnd(const RunReport& report, std::chrono::milliseconds limit);

// What is out of order with the firewall's message boxes of a run (Wine has an administrator and
// no working firewall): they come in the show event, before the window is visible, and the first
// tick comes 500 ms after them. Empty when all is in order.
[[nodiscard]] std::string BoxesOutOfOrder(const RunReport& report);

}  // namespace kestrin::test
