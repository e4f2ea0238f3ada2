// Runs Update.exe from a program folder as a user would see it, for the demo:
//
//   update-driver.exe PROGRAM_FOLDER RECORD_FILE SCREENSHOT.bmp
//
// Closes each message box captioned "Update" with OK, saves a picture of the main window while
// it is up, and prints one line per event, UTF-8:
//   box: TEXT / window: shown / status: TEXT / red: yes|no / exit: CODE /
//   started: COMMAND LINE / directory: WORKING DIRECTORY (when the update program ran)
// Exits 0 when the update program was started, 1 otherwise.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "StrLib/StrLib.h"
#include "tests/e2e/UpdateWatcher.h"

namespace {

void Print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    using kestrin::WideToUtf8;
    if (argc != 4) {
        Print("usage: update-driver.exe PROGRAM_FOLDER RECORD_FILE SCREENSHOT.bmp");
        return 2;
    }
    kestrin::test::RunOptions options;
    options.programFolder = argv[1];
    options.recordFile = argv[2];
    options.screenshot = argv[3];
    const kestrin::test::RunReport report = kestrin::test::RunUpdate(options);
    if (!report.started) {
        Print("Update.exe could not be started");
        return 1;
    }
    const auto at = [&report](kestrin::test::Clock::time_point t) {
        return " (at " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::milliseconds>(t - report.startedAt)
                       .count()) +
               " ms)";
    };
    for (const auto& box : report.boxes) {
        Print("box: " + WideToUtf8(box.text) + at(box.closedAt));
    }
    if (report.windowShownAt) {
        Print("window: shown" + at(*report.windowShownAt));
    }
    for (const std::wstring& text : report.statusTexts) {
        Print("status: " + WideToUtf8(text));
    }
    Print(std::string("red: ") + (report.statusRed ? "yes" : "no"));
    if (report.statusChangedAt) {
        Print("status changed" + at(*report.statusChangedAt));
    }
    Print(report.exited ? "exit: " + std::to_string(report.exitCode) + at(report.exitedAt)
                        : "exit: none (stopped)");
    Print(std::string("screenshot: ") + (report.screenshotTaken ? "saved" : "none"));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    const bool expectStart = report.statusTexts.size() == 1;
    while (expectStart && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(options.recordFile, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        const size_t first = text.find('\n');
        const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
        if (second != std::string::npos) {
            Print("started: " + text.substr(0, first));
            Print("directory: " + text.substr(first + 1, second - first - 1));
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 1;
}
