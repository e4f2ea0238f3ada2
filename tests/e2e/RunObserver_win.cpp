/*
 * Follows one run of a program from outside its process, by polling its main window, the screen's
 * pixels and a file. The constructor claims a screen slot through a named mutex, then starts the
 * watching thread and, on request, an asking thread. The watching thread finds the window,
 * publishes its handle in `form_`, moves it into the slot and gathers its findings in `seen_`. The
 * asking thread reads that handle and keeps its counts apart in `asked_`. Stop ends both threads,
 * frees the slot and merges the two results.
 */
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "StrLib/StrLib.h"
#include "tests/support/RealProgram.h"
#include "tests/e2e/RunObserver.h"

namespace kestrin::test {

namespace {

using std::chrono::milliseconds;

// Slots: two columns (left and right edge) by four rows, two above and two below the band in the
// middle of the screen where new windows and message boxes are centred.
constexpr int kColumns = 2;
constexpr int kRows = 4;
constexpr int kSlots = kColumns * kRows;
// Also the grain of the noted times: each can be late by this pause plus the length of one pass.
constexpr milliseconds kPollPeriod{2};
constexpr milliseconds kMoveRetryPeriod{100};

// Paths are compared as text after this, so another spelling of the same path (a relative one, or
// forward slashes) does not match.
std::wstring SameCase(std::wstring text) {
    return AsciiUpperCase(std::move(text));
}

// Gives the full path of the process's program, or an empty string when the process cannot be
// opened or asked, which then matches no real program path.
std::wstring ImageOf(DWORD processId) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) {
        return {};
    }
    wchar_t buffer[MAX_PATH * 4];
    // In: the room in the buffer, in characters. Out: the length without the closing null, which
    // the string below is built from.
    DWORD size = MAX_PATH * 4;
    const BOOL ok = QueryFullProcessImageNameW(process, 0, buffer, &size);
    CloseHandle(process);
    return ok ? std::wstring(buffer, size) : std::wstring();
}

struct FormSearch {
    std::wstring image;  // upper-cased
    HWND found = nullptr;
};

BOOL CALLBACK FindForm(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<FormSearch*>(context);
    // The class is tested first, so that a process is opened just for windows that can match.
    // Returning TRUE goes on to the next window, FALSE ends the enumeration.
    if (WindowString(GetClassNameW, window) != L"TMainForm") {
        return TRUE;
    }
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    if (SameCase(ImageOf(processId)) == search->image) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// The screen's pixels of `area` as 32-bit pixels, rows from the top; empty when none came.
std::vector<std::uint32_t> ScreenPixels(const RECT& area) {
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    std::vector<std::uint32_t> pixels;
    if (width <= 0 || height <= 0) {
        return pixels;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    // A negative height asks for rows from the top; a positive one would give the picture upside
    // down.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP section = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (section != nullptr) {
        HGDIOBJ old = SelectObject(memory, section);
        if (BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY)) {
            // GDI may batch its drawing, so it is flushed before the bits are read directly. They
            // belong to the section and are copied out before it is deleted.
            GdiFlush();
            const auto* first = static_cast<const std::uint32_t*>(bits);
            pixels.assign(first, first + static_cast<size_t>(width) * static_cast<size_t>(height));
        }
        // A bitmap still selected into a device context cannot be deleted, so the old one goes
        // back first.
        SelectObject(memory, old);
        DeleteObject(section);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return pixels;
}

// Whether any pixel of `panel` that no visible window above `form` covers is pure red.
bool UncoveredPureRed(HWND form, HWND panel) {
    RECT area;
    if (!GetWindowRect(panel, &area)) {
        return false;
    }
    std::vector<RECT> above;
    // GW_HWNDPREV walks upwards in the Z order, from the window just above `form` to the topmost.
    // Their whole rectangles count as cover, whatever their shape.
    for (HWND window = GetWindow(form, GW_HWNDPREV); window != nullptr;
         window = GetWindow(window, GW_HWNDPREV)) {
        RECT frame;
        if (IsWindowVisible(window) && GetWindowRect(window, &frame)) {
            above.push_back(frame);
        }
    }
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    const std::vector<std::uint32_t> pixels = ScreenPixels(area);
    if (pixels.empty()) {
        return false;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // A pixel is 0xXXRRGGBB: the mask drops the unused top byte, so 0xFFFF0000 and
            // 0x00FF0000 both count as red, while 0x00FF0101 does not.
            if ((pixels[static_cast<size_t>(y) * static_cast<size_t>(width) +
                        static_cast<size_t>(x)] &
                 0xFFFFFFu) != 0xFF0000u) {
                continue;
            }
            const POINT at{area.left + x, area.top + y};
            const bool covered = std::any_of(above.begin(), above.end(), [&at](const RECT& frame) {
                return PtInRect(&frame, at) != FALSE;
            });
            if (!covered) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// The short form asks for no answers, no pictures and no close.
RunObserver::RunObserver(std::filesystem::path program, std::filesystem::path watchGone)
    : RunObserver(std::move(program), ObserverOptions{std::move(watchGone), false, {}, {}}) {}

RunObserver::RunObserver(std::filesystem::path program, ObserverOptions options)
    : program_(std::move(program)), options_(std::move(options)) {
    // Tries slots 0 to 7 in turn and starts again at 0 after a pause, without a limit: with all
    // slots held, construction blocks until one is freed.
    for (int slot = 0; slotMutex_ == nullptr; slot = (slot + 1) % kSlots) {
        const std::wstring name = L"kestrin-e2e-window-slot-" + std::to_wstring(slot);
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        // The mutex is never locked; that its name exists is what marks the slot as taken. An
        // existing name still yields a handle, which must be closed below, or this observer would
        // itself keep the slot taken.
        if (mutex != nullptr && GetLastError() != ERROR_ALREADY_EXISTS) {
            slotMutex_ = mutex;
            slot_ = slot;
            break;
        }
        if (mutex != nullptr) {
            CloseHandle(mutex);
        }
        if (slot == kSlots - 1) {
            Sleep(100);
        }
    }
    // Started last, since the threads read `slot_` and `options_` without a lock.
    thread_ = std::thread([this] { Watch(); });
    if (options_.askAnswers) {
        asker_ = std::thread([this] { AskAnswers(); });
    }
}

RunObserver::~RunObserver() {
    (void)Stop();
}

ObservedRun RunObserver::Stop() {
    // The order matters: both threads are joined before the slot is given up, so that this
    // observer moves no window into a slot another may hold by then, and before `asked_` is read,
    // which is filled as the asking thread ends. A second call finds nothing to join or close.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (asker_.joinable()) {
        asker_.join();
    }
    if (slotMutex_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(slotMutex_));
        slotMutex_ = nullptr;
    }
    std::lock_guard<std::mutex> lock(seenLock_);
    ObservedRun seen = seen_;
    seen.asks = asked_.asks;
    seen.unanswered = asked_.unanswered;
    seen.longestAnswer = asked_.longest;
    return seen;
}

void RunObserver::Watch() {
    const std::wstring image = SameCase(program_.wstring());
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
    HWND form = nullptr;
    std::wstring firstText;
    Clock::time_point lastMove{};
    Clock::time_point placedAt{};
    while (!stop_) {
        ObservedRun now;
        {
            // The pass works on a copy and writes it back whole at its end, so the lock is not
            // held during slow window calls. This holds as long as no other thread writes `seen_`.
            std::lock_guard<std::mutex> lock(seenLock_);
            now = seen_;
        }
        if (!options_.watchGone.empty() && !now.goneAt) {
            std::error_code error;
            // A failed query also gives false, so the file counts as missing just when no error
            // came with it.
            if (!std::filesystem::exists(options_.watchGone, error) && !error) {
                now.goneAt = Clock::now();
            }
        }
        // Once found, the handle is kept for the whole run; a later window of the same program is
        // not looked for.
        if (form == nullptr) {
            FormSearch search{image, nullptr};
            EnumWindows(&FindForm, reinterpret_cast<LPARAM>(&search));
            form = search.found;
            form_ = form;
        }
        // Stands before the close is posted further down, so the earliest time it can note is in
        // the pass after the asking.
        if (now.closeAskedAt && !now.hiddenAt && (!IsWindow(form) || !IsWindowVisible(form))) {
            now.hiddenAt = Clock::now();
        }
        if (form != nullptr && IsWindow(form) && IsWindowVisible(form)) {
            RECT frame;
            GetWindowRect(form, &frame);
            const int width = frame.right - frame.left;
            const int height = frame.bottom - frame.top;
            // The slot's column is the left or the right edge; its row counts from the top for
            // the upper half of the rows, from the bottom for the others, 2 pixels apart.
            const int column = slot_ % kColumns;
            const int row = slot_ / kColumns;
            const int x = column == 0 ? 0 : screenWidth - width;
            // For example, slot 5 is column 1, row 2. With a screen 768 high and a window 100
            // high, y is 768 - 2 * 102 + 2 = 566; row 3 gives 668, which ends exactly at the
            // screen's bottom.
            const int y = row < kRows / 2 ? row * (height + 2)
                                          : screenHeight - (kRows - row) * (height + 2) + 2;
            if (frame.left == x && frame.top == y) {
                // The first arrival starts the clock for the pictures and the close; `placed`
                // stays true even if the window moves later.
                if (!now.placed) {
                    placedAt = Clock::now();
                }
                now.placed = true;
            } else if (Clock::now() - lastMove > kMoveRetryPeriod) {
                // Asynchronous: the observer never waits for the window's thread, which moves
                // the window when it next reads its messages (a window that does not answer
                // is what some rows look for).
                SetWindowPos(form, nullptr, x, y, 0, 0,
                             SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
                lastMove = Clock::now();
            }
            if (options_.closeAfter && now.placed && !now.closeAskedAt &&
                Clock::now() >= placedAt + *options_.closeAfter) {
                PostMessageW(form, WM_CLOSE, 0, 0);
                now.closeAskedAt = Clock::now();
            }
            HWND panel = FindWindowExW(form, nullptr, L"TPanel", nullptr);
            const std::size_t picture = now.pictures.size();
            // At most one picture a pass, in the order of the list: a time smaller than the one
            // before it is served late.
            if (panel != nullptr && now.placed && picture < options_.pictures.size() &&
                Clock::now() >= placedAt + options_.pictures[picture]) {
                RECT area;
                GetWindowRect(panel, &area);
                now.pictures.push_back(
                    PanelPicture{WindowString(GetWindowTextW, panel), ScreenPixels(area)});
            }
            if (panel != nullptr && !now.statusRed) {
                const std::wstring text = WindowString(GetWindowTextW, panel);
                // The first caption that is not empty is the reference. Red is looked for only
                // while the caption differs from it, and no more once found.
                if (firstText.empty()) {
                    firstText = text;
                } else if (text != firstText) {
                    now.statusRed = UncoveredPureRed(form, panel);
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(seenLock_);
            seen_ = now;
        }
        std::this_thread::sleep_for(kPollPeriod);
    }
}

void RunObserver::AskAnswers() {
    constexpr milliseconds kAskPeriod{200};
    constexpr UINT kAnswerWithinMs = 500;
    bool seen = false;
    int asks = 0;
    int unanswered = 0;
    milliseconds longest{0};
    // Handed over when the asking ends: the watching thread writes the rest of what was seen.
    const auto handOver = [&] {
        std::lock_guard<std::mutex> lock(seenLock_);
        asked_ = {asks, unanswered, longest};
    };
    while (!stop_) {
        const auto form = static_cast<HWND>(form_.load());
        // Asking begins when the window is visible; after that a hidden window is still asked,
        // until its handle is no longer valid.
        if (form != nullptr && IsWindow(form) && (seen || IsWindowVisible(form))) {
            seen = true;
            const Clock::time_point asked = Clock::now();
            DWORD_PTR result = 0;
            const LRESULT answered =
                SendMessageTimeoutW(form, WM_NULL, 0, 0, SMTO_NORMAL, kAnswerWithinMs, &result);
            const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - asked);
            // A window that went meanwhile answers nothing, and is no hung window.
            const bool gone = !IsWindow(form);
            if (!gone) {
                ++asks;
                // Zero means time-out or failure. A timed-out ask also enters `longest`, with
                // about 500 ms.
                unanswered += answered == 0 ? 1 : 0;
                longest = std::max(longest, took);
            }
        } else if (seen) {
            break;
        }
        // The pause follows the answer, so after a time-out the next ask comes about 700 ms after
        // the last.
        std::this_thread::sleep_for(kAskPeriod);
    }
    handOver();
}

}  // namespace kestrin::test
