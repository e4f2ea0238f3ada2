#include "Platform/Ui/Forms.h"

#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Exception.h"
#include "Platform/Ui/Look.h"
#include "Platform/Ui/Taskbar.h"

namespace kestrin {

namespace {

constexpr UINT_PTR kTimerId = 1;
// The panel's own timer, which repaints its progress bar.
constexpr UINT_PTR kProgressTimerId = 2;
// Announces work that another thread posted to the form (TForm::Post).
constexpr UINT kPostedMessage = WM_APP + 1;

// An error that escaped an event handler. It must not unwind through the system's frames, so it
// is kept here, the loop is ended, and RunMessageLoop raises it again on the same thread.
thread_local std::exception_ptr pendingError;

// Raises an event of a control: every event handler of the form layer runs through here.
template <typename Handler>
void RaiseEvent(const Handler& handler) noexcept {
    if constexpr (std::is_constructible_v<bool, const Handler&>) {
        if (!handler) {
            return;
        }
    }
    try {
        handler();
    } catch (...) {
        if (!pendingError) {
            pendingError = std::current_exception();
        }
        PostQuitMessage(0);
    }
}

void RegisterClassOnce(const wchar_t* name, WNDPROC procedure, HICON icon) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hIcon = icon;
    windowClass.hIconSm = icon;
    windowClass.lpszClassName = name;
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        throw EInOutError(std::wstring(L"Cannot register the window class ") + name,
                          GetLastError());
    }
}

// Answers WM_PAINT for a control that draws its whole surface: `paint(dc, client)` draws the
// client area of `window`. (Such a control answers WM_ERASEBKGND by doing nothing, so nothing
// flickers.)
template <typename Paint>
LRESULT PaintClientArea(HWND window, const Paint& paint) {
    PAINTSTRUCT paintStruct;
    HDC dc = BeginPaint(window, &paintStruct);
    RECT client;
    GetClientRect(window, &client);
    paint(dc, client);
    EndPaint(window, &paintStruct);
    return 0;
}

// The size of an icon's image: the colour bitmap's, or for a monochrome icon half the height of
// its mask (which holds the AND and XOR masks one above the other). {0, 0} when unknown.
SIZE IconSize(HICON icon) {
    ICONINFO info{};
    if (icon == nullptr || !GetIconInfo(icon, &info)) {
        return SIZE{0, 0};
    }
    // GetIconInfo hands over copies of both bitmaps; they are ours to delete.
    const BitmapHandle color(info.hbmColor);
    const BitmapHandle mask(info.hbmMask);
    BITMAP bitmap{};
    if (GetObjectW(color ? color.Get() : mask.Get(), sizeof(bitmap), &bitmap) == 0) {
        return SIZE{0, 0};
    }
    return SIZE{bitmap.bmWidth, color ? bitmap.bmHeight : bitmap.bmHeight / 2};
}

}  // namespace

IconHandle LoadProgramIcon(const wchar_t* resourceName, int size) {
    return IconHandle(static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), resourceName,
                                                    IMAGE_ICON, size, size, LR_DEFAULTCOLOR)));
}

std::wstring ApplicationTitle() {
    std::vector<wchar_t> buffer(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    std::wstring file(buffer.data(), n);
    const size_t slash = file.find_last_of(L"\\/:");
    if (slash != std::wstring::npos) {
        file.erase(0, slash + 1);
    }
    const size_t dot = file.find(L'.');
    return dot == std::wstring::npos ? file : file.substr(0, dot);
}

void RunMessageLoop() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (pendingError) {
        std::rethrow_exception(std::exchange(pendingError, nullptr));
    }
}

// ---- Control

Control::~Control() {
    if (window_) {
        // Cut the window loose first: the messages of its destruction must not reach a control
        // that is being destroyed.
        SetWindowLongPtrW(window_.Get(), GWLP_USERDATA, 0);
    }
}

void Control::CreateWindowOf(const wchar_t* className, HICON icon, DWORD exStyle,
                             const wchar_t* text, DWORD style, int x, int y, int width, int height,
                             HWND parent) {
    RegisterClassOnce(className, &Control::WindowProc, icon);
    // The window procedure takes the window into window_ at its first message.
    if (CreateWindowExW(exStyle, className, text, style, x, y, width, height, parent, nullptr,
                        GetModuleHandleW(nullptr), this) == nullptr) {
        throw EInOutError(std::wstring(L"Cannot create the window ") + className, GetLastError());
    }
}

LRESULT CALLBACK Control::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        // The control rides along from CreateWindowExW; from here on it owns the window, and the
        // window leads back to it.
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        auto* created = static_cast<Control*>(create->lpCreateParams);
        created->window_.Reset(window);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
    }
    auto* control = reinterpret_cast<Control*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (control == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    if (message == WM_NCDESTROY) {
        // The window is going away by itself (a parent's destruction, or Close): its control must
        // not destroy it again, and the window must no longer point at its control.
        (void)control->window_.Release();
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        return DefWindowProcW(window, message, wParam, lParam);
    }
    if (const std::optional<LRESULT> result = control->HandleMessage(message, wParam, lParam)) {
        return *result;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---- TForm

TForm::TForm(const FormDescription& description) {
    // A dialog frame with a title bar and nothing in it: no system menu, no close, minimise or
    // maximise button. WS_EX_APPWINDOW gives the form its own task-bar button.
    const DWORD style = WS_POPUP | WS_CAPTION | WS_CLIPCHILDREN;
    const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_APPWINDOW | WS_EX_WINDOWEDGE |
                          (description.StayOnTop ? WS_EX_TOPMOST : 0);
    RECT frame{0, 0, description.ClientWidth, description.ClientHeight};
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    CreateWindowOf(description.ClassName.c_str(), description.Icon, exStyle,
                   description.Caption.c_str(), style, 0, 0, frame.right - frame.left,
                   frame.bottom - frame.top, nullptr);
    if (description.Icon != nullptr) {
        SendMessageW(Handle(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(description.Icon));
        SendMessageW(Handle(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(description.Icon));
    }
    postTarget_ = Handle();
}

// The task-bar list goes while the window still stands.
TForm::~TForm() {
    taskbar_.reset();
}

void TForm::Show() {
    if (!shown_) {
        shown_ = true;
        RaiseEvent(OnShow);
    }
    if (Handle() == nullptr) {
        return;
    }
    RECT bounds;
    GetWindowRect(Handle(), &bounds);
    const int width = bounds.right - bounds.left;
    const int height = bounds.bottom - bounds.top;
    const int left =
        GetSystemMetrics(SM_XVIRTUALSCREEN) + (GetSystemMetrics(SM_CXVIRTUALSCREEN) - width) / 2;
    const int top =
        GetSystemMetrics(SM_YVIRTUALSCREEN) + (GetSystemMetrics(SM_CYVIRTUALSCREEN) - height) / 2;
    SetWindowPos(Handle(), nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(Handle(), SW_SHOWNORMAL);
    UpdateWindow(Handle());
}

void TForm::Close() {
    if (Handle() != nullptr) {
        DestroyWindow(Handle());
    }
}

void TForm::ShowMessage(const std::wstring& text) {
    MessageBoxW(Handle(), text.c_str(), ApplicationTitle().c_str(), MB_OK);
}

void TForm::Hide() {
    if (Handle() != nullptr) {
        ShowWindow(Handle(), SW_HIDE);
    }
}

void TForm::Post(std::function<void()> work) {
    {
        const std::lock_guard<std::mutex> lock(postedLock_);
        posted_.push_back(std::move(work));
    }
    // Fails only once the window is gone, and then the work is not wanted.
    PostMessageW(postTarget_, kPostedMessage, 0, 0);
}

void TForm::RunPosted() {
    std::deque<std::function<void()>> ready;
    {
        const std::lock_guard<std::mutex> lock(postedLock_);
        ready.swap(posted_);
    }
    for (const std::function<void()>& work : ready) {
        RaiseEvent(work);
    }
}

void TForm::ShowProgress(const Progress& progress) {
    if (!taskbarTried_) {
        taskbarTried_ = true;
        taskbar_ = TaskbarProgress::For(Handle());
    }
    if (taskbar_) {
        taskbar_->Show(progress);
    }
}

void TForm::HideProgress() {
    if (taskbar_) {
        taskbar_->Hide();
    }
}

std::optional<LRESULT> TForm::HandleMessage(UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case kPostedMessage:
            RunPosted();
            return 0;
        case WM_CLOSE: {
            bool canClose = true;
            if (OnCloseQuery) {
                RaiseEvent([this, &canClose] { canClose = OnCloseQuery(); });
            }
            if (!canClose) {
                return 0;
            }
            // The system's own handling destroys the window.
            return std::nullopt;
        }
        case WM_ENDSESSION:
            if (wParam != FALSE) {
                RaiseEvent(OnEndSession);
            }
            return 0;
        case WM_ERASEBKGND: {
            RECT client;
            GetClientRect(Handle(), &client);
            GraphiteLook::PaintForm(reinterpret_cast<HDC>(wParam), client);
            return 1;
        }
        case WM_DESTROY:
            // The main form: its end is the end of the event loop.
            PostQuitMessage(0);
            return 0;
        default:
            return std::nullopt;
    }
}

// ---- TPanel

TPanel::TPanel(HWND parent, const std::wstring& caption, const FontDescription& font)
    : fontColor_(GraphiteLook::WindowText()) {
    LOGFONTW logFont{};
    logFont.lfHeight = font.Height;
    logFont.lfWeight = FW_NORMAL;
    logFont.lfCharSet = DEFAULT_CHARSET;
    logFont.lfQuality = DEFAULT_QUALITY;
    font.Name.copy(logFont.lfFaceName, LF_FACESIZE - 1);
    font_.Reset(CreateFontIndirectW(&logFont));
    RECT client;
    GetClientRect(parent, &client);
    CreateWindowOf(L"TPanel", nullptr, 0, caption.c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN,
                   0, 0, client.right, client.bottom, parent);
}

std::wstring TPanel::Caption() const {
    const int length = GetWindowTextLengthW(Handle());
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(Handle(), text.data(), length + 1);
    text.resize(static_cast<size_t>(copied));
    return text;
}

void TPanel::SetCaption(const std::wstring& caption) {
    SetWindowTextW(Handle(), caption.c_str());
}

void TPanel::SetFontColor(Color color) {
    fontColor_ = color;
    InvalidateRect(Handle(), nullptr, FALSE);
}

RECT TPanel::BarArea() const {
    RECT client;
    GetClientRect(Handle(), &client);
    return GraphiteLook::ProgressArea(client);
}

void TPanel::ShowProgress(const Progress& progress) {
    // Only the timer repaints the bar, so a flood of reports costs one repaint per period.
    const bool first = !progress_;
    progress_ = progress;
    if (first && SetTimer(Handle(), kProgressTimerId, kProgressRepaintMs, nullptr) != 0) {
        const RECT bar = BarArea();
        InvalidateRect(Handle(), &bar, FALSE);
    }
}

void TPanel::HideProgress() {
    if (!progress_) {
        return;
    }
    KillTimer(Handle(), kProgressTimerId);
    progress_.reset();
    painted_.reset();
    const RECT bar = BarArea();
    InvalidateRect(Handle(), &bar, FALSE);
}

std::optional<LRESULT> TPanel::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
            return PaintClientArea(Handle(), [this](HDC dc, const RECT& client) {
                GraphiteLook::PaintPanel(dc, client, Caption(), font_.Get(), fontColor_);
                if (progress_) {
                    GraphiteLook::PaintProgress(dc, GraphiteLook::ProgressArea(client), *progress_,
                                                markStep_);
                    painted_ = progress_;
                }
            });
        case WM_TIMER:
            if (wParam == kProgressTimerId && progress_) {
                // A mark without a total moves on every period; a fill only when it grew.
                if (!progress_->Total) {
                    ++markStep_;
                }
                if (!progress_->Total || progress_ != painted_) {
                    const RECT bar = BarArea();
                    InvalidateRect(Handle(), &bar, FALSE);
                }
            }
            return 0;
        case WM_SETTEXT: {
            const LRESULT result = DefWindowProcW(Handle(), message, wParam, lParam);
            InvalidateRect(Handle(), nullptr, FALSE);
            return result;
        }
        default:
            return std::nullopt;
    }
}

// ---- TImage

TImage::TImage(HWND parent, int left, int top, HICON icon) : icon_(icon) {
    const SIZE size = IconSize(icon);
    width_ = size.cx;
    height_ = size.cy;
    CreateWindowOf(L"TImage", nullptr, 0, L"", WS_CHILD | WS_VISIBLE, left, top, width_, height_,
                   parent);
}

std::optional<LRESULT> TImage::HandleMessage(UINT message, WPARAM, LPARAM) {
    switch (message) {
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
            return PaintClientArea(Handle(), [this](HDC dc, const RECT& client) {
                GraphiteLook::PaintImage(dc, client, icon_, width_, height_);
            });
        default:
            return std::nullopt;
    }
}

// ---- TTimer

TTimer::TTimer(unsigned interval) : interval_(interval) {
    CreateWindowOf(L"TTimer", nullptr, 0, L"", 0, 0, 0, 0, 0, HWND_MESSAGE);
}

void TTimer::SetEnabled(bool enabled) {
    if (enabled != enabled_) {
        enabled_ = enabled;
        Update();
    }
}

void TTimer::SetInterval(unsigned milliseconds) {
    if (milliseconds != interval_) {
        interval_ = milliseconds;
        Update();
    }
}

void TTimer::Update() {
    KillTimer(Handle(), kTimerId);
    if (enabled_ && interval_ != 0) {
        if (SetTimer(Handle(), kTimerId, interval_, nullptr) == 0) {
            throw EInOutError(L"Cannot start the timer", GetLastError());
        }
    }
}

std::optional<LRESULT> TTimer::HandleMessage(UINT message, WPARAM wParam, LPARAM) {
    if (message != WM_TIMER) {
        return std::nullopt;
    }
    if (wParam == kTimerId) {
        RaiseEvent(OnTimer);
    }
    return 0;
}

}  // namespace kestrin
