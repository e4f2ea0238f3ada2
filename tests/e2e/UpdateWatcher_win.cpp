/*
 * Runs Update.exe as a separate process and learns about it only from outside, by asking Windows
 * for its windows, their texts and the pixels on the screen. RunUpdate makes a pass about every 10
 * ms and writes what it sees into one RunReport, so times are when something was noticed, slightly
 * after it happened. The main window's handle and the boxes already handled carry over from pass
 * to pass; the process handle stays open until the exit code is read. NotRunToTheEnd and
 * BoxesOutOfOrder judge a finished report and touch no window.
 */
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "StrLib/StrLib.h"
#include "tests/e2e/UpdateWatcher.h"
#include "tests/support/RealProgram.h"

namespace kestrin::test {

namespace {

// The text control of a system message box.
constexpr int kMessageBoxTextId = 0xFFFF;

// For another process's window, GetWindowTextW reads the caption the system keeps and sends no
// message, so a program that has stopped answering cannot block the watcher. Text beyond 1023
// characters is cut; a failure looks like an empty text.
std::wstring WindowText(HWND window) {
    wchar_t buffer[1024];
    const int n = GetWindowTextW(window, buffer, 1024);
    return std::wstring(buffer, static_cast<size_t>(n > 0 ? n : 0));
}

std::wstring ClassOf(HWND window) {
    wchar_t buffer[256];
    const int n = GetClassNameW(window, buffer, 256);
    return std::wstring(buffer, static_cast<size_t>(n > 0 ? n : 0));
}

// Goes through EnumWindows as its context: the process to look for goes in, its windows come out.
struct TopWindows {
    DWORD processId;
    std::vector<HWND> windows;
};

// Only gathers handles, so that slow work, such as waiting for a box to close, happens after the
// enumeration.
BOOL CALLBACK CollectWindow(HWND window, LPARAM context) {
    auto* top = reinterpret_cast<TopWindows*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == top->processId) {
        top->windows.push_back(window);
    }
    // FALSE would end the enumeration at this window.
    return TRUE;
}

// Copies a screen area into a bottom-up 24-bit pixel buffer; empty when it fails.
std::vector<std::uint8_t> CaptureScreen(const RECT& area, BITMAPINFOHEADER& header) {
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    std::vector<std::uint8_t> pixels;
    // The header is left unset here, so a caller must test the pixels for emptiness before it uses
    // the header.
    if (width <= 0 || height <= 0) {
        return pixels;
    }
    // The source is the screen, not the window: whatever covers the area is captured too.
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
    // GetDIBits requires that the bitmap is not selected into a device context.
    SelectObject(memory, old);
    header = BITMAPINFOHEADER{};
    header.biSize = sizeof(header);
    header.biWidth = width;
    // A positive height means bottom-up rows, the order in which a BMP file usually holds them.
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    // DIB rows are padded to a multiple of 4 bytes: a width of 5 gives 15 + 3 = 18, rounded down
    // to 16.
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
    pixels.resize(stride * static_cast<size_t>(height));
    BITMAPINFO info{};
    info.bmiHeader = header;
    if (GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info,
                  DIB_RGB_COLORS) == 0) {
        pixels.clear();
    }
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    header.biSizeImage = static_cast<DWORD>(pixels.size());
    return pixels;
}

// False also when the panel could not be read or captured; RunUpdate therefore asks again on later
// passes.
bool HasPureRed(HWND panel) {
    RECT area;
    if (!GetWindowRect(panel, &area)) {
        return false;
    }
    BITMAPINFOHEADER header;
    const std::vector<std::uint8_t> pixels = CaptureScreen(area, header);
    for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
        if (pixels[i] == 0 && pixels[i + 1] == 0 && pixels[i + 2] == 255) {
            return true;
        }
    }
    return false;
}

bool SaveScreenshot(HWND window, const std::filesystem::path& file) {
    RECT area;
    if (!GetWindowRect(window, &area)) {
        return false;
    }
    BITMAPINFOHEADER header;
    const std::vector<std::uint8_t> pixels = CaptureScreen(area, header);
    if (pixels.empty()) {
        return false;
    }
    BITMAPFILEHEADER fileHeader{};
    fileHeader.bfType = 0x4D42;
    // 14 + 40 = 54 bytes: at 24 bits per pixel no colour table stands between the headers and the
    // pixels.
    fileHeader.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
    fileHeader.bfSize = static_cast<DWORD>(fileHeader.bfOffBits + pixels.size());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&fileHeader), sizeof(fileHeader));
    out.write(reinterpret_cast<const char*>(&header), sizeof(header));
    out.write(reinterpret_cast<const char*>(pixels.data()),
              static_cast<std::streamsize>(pixels.size()));
    return static_cast<bool>(out);
}

SeenWindow Describe(HWND form) {
    SeenWindow seen;
    seen.caption = WindowText(form);
    RECT client;
    GetClientRect(form, &client);
    // A client rectangle starts at 0, 0, so its right and bottom are the width and height.
    seen.clientWidth = client.right;
    seen.clientHeight = client.bottom;
    seen.style = GetWindowLongW(form, GWL_STYLE);
    seen.exStyle = GetWindowLongW(form, GWL_EXSTYLE);
    RECT frame;
    GetWindowRect(form, &frame);
    seen.left = frame.left;
    seen.top = frame.top;
    seen.width = frame.right - frame.left;
    seen.height = frame.bottom - frame.top;
    // Searches direct children only. Without a panel, or an image within it, the defaults of
    // SeenWindow stay, such as -1 for the image's position.
    HWND panel = FindWindowExW(form, nullptr, L"TPanel", nullptr);
    if (panel != nullptr) {
        seen.panelText = WindowText(panel);
        RECT panelRect;
        GetWindowRect(panel, &panelRect);
        // The panel's rectangle is in screen coordinates, so the form's client corner is converted
        // to them before comparing.
        POINT origin{0, 0};
        ClientToScreen(form, &origin);
        seen.panelFillsClient = panelRect.left == origin.x && panelRect.top == origin.y &&
                                panelRect.right - panelRect.left == client.right &&
                                panelRect.bottom - panelRect.top == client.bottom;
        HWND image = FindWindowExW(panel, nullptr, L"TImage", nullptr);
        if (image != nullptr) {
            RECT imageRect;
            GetWindowRect(image, &imageRect);
            seen.imageLeft = imageRect.left - panelRect.left;
            seen.imageTop = imageRect.top - panelRect.top;
            seen.imageWidth = imageRect.right - imageRect.left;
            seen.imageHeight = imageRect.bottom - imageRect.top;
        }
    }
    return seen;
}

}  // namespace

RunReport RunUpdate(const RunOptions& options) {
    RunReport report;
    // Set in this process's own environment, where it stays after the run until the next run
    // overwrites it.
    SetEnvironmentVariableW(L"KESTRIN_RECORD", options.recordFile.c_str());
    const std::wstring program = (options.programFolder / L"Update.exe").wstring();
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    report.started = StartProgram(program, commandLine, FALSE, 0, options.programFolder.c_str(),
                                  startup, process);
    if (!report.started) {
        // Must be read before another system call can replace it.
        report.startError = GetLastError();
        return report;
    }
    report.startedAt = Clock::now();
    CloseHandle(process.hThread);

    const Clock::time_point deadline = Clock::now() + options.limit;
    std::set<HWND> closedBoxes;
    HWND form = nullptr;
    for (;;) {
        // A file left over from an earlier run counts on the first pass, so callers that reuse a
        // folder must delete it first.
        if (!options.recordFile.empty() && !report.recordAt &&
            std::filesystem::exists(options.recordFile)) {
            report.recordAt = Clock::now();
        }
        // Asked before the deadline, so a program that ended during the last pause counts as
        // exited even if the limit has passed too.
        if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) {
            report.exitedAt = Clock::now();
            report.exited = true;
            break;
        }
        if (Clock::now() > deadline) {
            TerminateProcess(process.hProcess, 1);
            // TerminateProcess returns before the process is gone; without this wait the exit code
            // could still read as STILL_ACTIVE.
            WaitForSingleObject(process.hProcess, 5000);
            break;
        }
        if (options.killWhen && options.killWhen()) {
            // Ended from outside, as Task Manager, a log-off or a power cut ends it.
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 5000);
            // As after the limit, exited stays false; this flag tells the two apart.
            report.killed = true;
            break;
        }
        TopWindows top{process.dwProcessId, {}};
        EnumWindows(&CollectWindow, reinterpret_cast<LPARAM>(&top));
        for (HWND window : top.windows) {
            const std::wstring className = ClassOf(window);
            if (className == L"TMainForm") {
                form = window;
            } else if (className == L"#32770" && IsWindowVisible(window) &&
                       WindowText(window) == L"Update" && closedBoxes.count(window) == 0) {
                SeenBox box;
                wchar_t text[2048];
                const UINT n = GetDlgItemTextW(window, kMessageBoxTextId, text, 2048);
                box.text.assign(text, n);
                box.mainWindowVisible = form != nullptr && IsWindowVisible(form);
                // Posted, not sent, so a box that does not react cannot hold up the watcher.
                PostMessageW(window, WM_COMMAND, IDOK, 0);
                const Clock::time_point waitUntil = Clock::now() + std::chrono::seconds(5);
                // Waits until the box is really gone, because BoxesOutOfOrder measures from
                // closedAt. After 5 s it gives up, and closedAt is that moment.
                while (IsWindow(window) && Clock::now() < waitUntil) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                box.closedAt = Clock::now();
                closedBoxes.insert(window);
                report.boxes.push_back(std::move(box));
            }
        }
        // The handle may come from an earlier pass, and the window may have been destroyed since.
        if (form != nullptr && IsWindow(form) && IsWindowVisible(form)) {
            if (!report.windowShownAt) {
                report.windowShownAt = Clock::now();
                report.window = Describe(form);
            }
            HWND panel = FindWindowExW(form, nullptr, L"TPanel", nullptr);
            if (panel != nullptr) {
                const std::wstring text = WindowText(panel);
                // Compared with the last text only: A, B, A gives three entries, and a text that
                // comes and goes between two passes is missed.
                if (report.statusTexts.empty() || report.statusTexts.back() != text) {
                    report.statusTexts.push_back(text);
                    // The second entry is the first change; later ones do not move the time.
                    if (report.statusTexts.size() == 2) {
                        report.statusChangedAt = Clock::now();
                    }
                }
                // Repeated until red is found, since a new text can be set before it is painted.
                if (report.statusChangedAt && !report.statusRed) {
                    report.statusRed = HasPureRed(panel);
                }
            }
            if (!options.screenshot.empty() && !report.screenshotTaken) {
                // A moment for the first paint to reach the screen.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // After a failure the flag stays false and the next pass tries again.
                report.screenshotTaken = SaveScreenshot(form, options.screenshot);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    report.exitCode = code;
    CloseHandle(process.hProcess);
    // Catches a record written between the last pass's check and the end of the program; recordAt
    // can then lie after exitedAt.
    if (!options.recordFile.empty() && !report.recordAt &&
        std::filesystem::exists(options.recordFile)) {
        report.recordAt = Clock::now();
    }
    return report;
}

// The screenshot and killWhen stay empty, which turns both off.
RunReport RunUpdateIn(const std::filesystem::path& programFolder,
                      const std::filesystem::path& recordFile, std::chrono::milliseconds limit) {
    RunOptions options;
    options.programFolder = programFolder;
    options.recordFile = recordFile;
    options.limit = limit;
    return RunUpdate(options);
}

std::string NotRunToTheEnd(const RunReport& report, std::chrono::milliseconds limit) {
    // Must come first: a program that never started has exited false as well.
    if (!report.started) {
        return "Update.exe did not start: error " + std::to_string(report.startError);
    }
    if (!report.exited) {
        return "Update.exe outlived " + std::to_string(limit.count()) + " ms";
    }
    return {};
}

std::string BoxesOutOfOrder(const RunReport& report) {
    std::string problems;
    for (const SeenBox& box : report.boxes) {
        if (box.mainWindowVisible) {
            problems += "a box came while the window was visible: " + WideToUtf8(box.text) + "; ";
        }
    }
    // Without a box there is no closing time to measure from, and back() on an empty vector is
    // undefined.
    if (report.boxes.empty()) {
        return problems;
    }
    // Signed milliseconds: negative when the moment came before the last box closed.
    const auto sinceLastBox = [&report](Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at -
                                                                     report.boxes.back().closedAt)
            .count();
    };
    if (report.windowShownAt && sinceLastBox(*report.windowShownAt) < 0) {
        problems += "the window was shown before the last box was closed; ";
    }
    // The tick is due after 500 ms; 50 ms are allowed for polling. A box seen closed 2 ms late
    // makes a tick at 500 ms measure 498, which passes, while 430 is reported.
    if (report.statusChangedAt && sinceLastBox(*report.statusChangedAt) < 450) {
        problems += "the status changed " + std::to_string(sinceLastBox(*report.statusChangedAt)) +
                    " ms after the last box was closed; ";
    }
    return problems;
}

}  // namespace kestrin::test
