#include "Platform/Ui/Forms.h"

#include <exception>
#include <utility>
#include <vector>

#include "Platform/Exception.h"
#include "Platform/Ui/Look.h"

namespace kestrin {

namespace {

constexpr UINT_PTR kTimerId = 1;

// An error that escaped an event handler called from a window procedure. It must not unwind
// through the system's frames, so it is kept here, the loop is ended, and RunMessageLoop raises
// it again on the same thread.
thread_local std::exception_ptr pendingError;

template <typename Handler>
void RaiseEvent(const Handler& handler) noexcept {
    if (!handler) {
        return;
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

// The object behind a window, stored with the window from its first message on.
template <typename T>
T* ObjectOf(HWND window, UINT message, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* object = static_cast<T*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
        return object;
    }
    return reinterpret_cast<T*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

HWND CreateOrThrow(DWORD exStyle, const wchar_t* className, const wchar_t* text, DWORD style, int x,
                   int y, int width, int height, HWND parent, void* object) {
    HWND window = CreateWindowExW(exStyle, className, text, style, x, y, width, height, parent,
                                  nullptr, GetModuleHandleW(nullptr), object);
    if (window == nullptr) {
        throw EInOutError(std::wstring(L"Cannot create the window ") + className, GetLastError());
    }
    return window;
}

// The window is going away by itself: its owner must not destroy it again, and the window must
// no longer point at its object.
void ForgetWindow(HWND window, WindowHandle* owner) {
    if (owner != nullptr) {
        (void)owner->Release();
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
}

void FillSolid(HDC dc, const RECT& area, COLORREF colour) {
    SetBkColor(dc, colour);
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &area, nullptr, 0, nullptr);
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

// ---- TForm

TForm::TForm(const FormDescription& description) {
    RegisterClassOnce(description.ClassName.c_str(), &TForm::WindowProc, description.Icon);
    // A dialog frame with a title bar and nothing in it: no system menu, no close, minimise or
    // maximise button. WS_EX_APPWINDOW gives the form its own task-bar button.
    const DWORD style = WS_POPUP | WS_CAPTION | WS_CLIPCHILDREN;
    const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_APPWINDOW | WS_EX_WINDOWEDGE |
                          (description.StayOnTop ? WS_EX_TOPMOST : 0);
    RECT frame{0, 0, description.ClientWidth, description.ClientHeight};
    AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    window_.Reset(CreateOrThrow(exStyle, description.ClassName.c_str(), description.Caption.c_str(),
                                style, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                                nullptr, this));
    if (description.Icon != nullptr) {
        SendMessageW(window_.Get(), WM_SETICON, ICON_BIG,
                     reinterpret_cast<LPARAM>(description.Icon));
        SendMessageW(window_.Get(), WM_SETICON, ICON_SMALL,
                     reinterpret_cast<LPARAM>(description.Icon));
    }
}

void TForm::Show() {
    if (!shown_) {
        shown_ = true;
        if (OnShow) {
            OnShow();
        }
    }
    if (!window_) {
        return;
    }
    RECT bounds;
    GetWindowRect(window_.Get(), &bounds);
    const int width = bounds.right - bounds.left;
    const int height = bounds.bottom - bounds.top;
    const int left =
        GetSystemMetrics(SM_XVIRTUALSCREEN) + (GetSystemMetrics(SM_CXVIRTUALSCREEN) - width) / 2;
    const int top =
        GetSystemMetrics(SM_YVIRTUALSCREEN) + (GetSystemMetrics(SM_CYVIRTUALSCREEN) - height) / 2;
    SetWindowPos(window_.Get(), nullptr, left, top, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(window_.Get(), SW_SHOWNORMAL);
    UpdateWindow(window_.Get());
}

void TForm::Close() {
    if (window_) {
        DestroyWindow(window_.Get());
    }
}

void TForm::ShowMessage(const std::wstring& text) {
    MessageBoxW(window_.Get(), text.c_str(), ApplicationTitle().c_str(), MB_OK);
}

LRESULT CALLBACK TForm::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TForm* self = ObjectOf<TForm>(window, message, lParam);
    switch (message) {
        case WM_ERASEBKGND: {
            RECT client;
            GetClientRect(window, &client);
            FillSolid(reinterpret_cast<HDC>(wParam), client, GraphiteLook::FormFace());
            return 1;
        }
        case WM_DESTROY:
            // The main form: its end is the end of the event loop.
            PostQuitMessage(0);
            return 0;
        case WM_NCDESTROY:
            ForgetWindow(window, self != nullptr ? &self->window_ : nullptr);
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---- TPanel

TPanel::TPanel(HWND parent, const std::wstring& caption, const FontDescription& font)
    : fontColor_(GraphiteLook::WindowText()) {
    RegisterClassOnce(L"TPanel", &TPanel::WindowProc, nullptr);
    LOGFONTW logFont{};
    logFont.lfHeight = font.Height;
    logFont.lfWeight = FW_NORMAL;
    logFont.lfCharSet = DEFAULT_CHARSET;
    logFont.lfQuality = DEFAULT_QUALITY;
    font.Name.copy(logFont.lfFaceName, LF_FACESIZE - 1);
    font_.Reset(CreateFontIndirectW(&logFont));
    RECT client;
    GetClientRect(parent, &client);
    window_.Reset(CreateOrThrow(0, L"TPanel", caption.c_str(),
                                WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, client.right,
                                client.bottom, parent, this));
}

std::wstring TPanel::Caption() const {
    const int length = GetWindowTextLengthW(window_.Get());
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window_.Get(), text.data(), length + 1);
    text.resize(static_cast<size_t>(copied));
    return text;
}

void TPanel::SetCaption(const std::wstring& caption) {
    SetWindowTextW(window_.Get(), caption.c_str());
}

void TPanel::SetFontColor(Color color) {
    fontColor_ = color;
    InvalidateRect(window_.Get(), nullptr, FALSE);
}

LRESULT CALLBACK TPanel::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TPanel* self = ObjectOf<TPanel>(window, message, lParam);
    switch (message) {
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window, &paint);
            if (self != nullptr) {
                RECT client;
                GetClientRect(window, &client);
                GraphiteLook::PaintPanel(dc, client, self->Caption(), self->font_.Get(),
                                         self->fontColor_);
            }
            EndPaint(window, &paint);
            return 0;
        }
        case WM_SETTEXT: {
            const LRESULT result = DefWindowProcW(window, message, wParam, lParam);
            InvalidateRect(window, nullptr, FALSE);
            return result;
        }
        case WM_NCDESTROY:
            ForgetWindow(window, self != nullptr ? &self->window_ : nullptr);
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---- TImage

TImage::TImage(HWND parent, int left, int top, HICON icon) : icon_(icon) {
    RegisterClassOnce(L"TImage", &TImage::WindowProc, nullptr);
    ICONINFO info{};
    if (icon != nullptr && GetIconInfo(icon, &info)) {
        BITMAP bitmap{};
        if (GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof(bitmap),
                       &bitmap) != 0) {
            width_ = bitmap.bmWidth;
            height_ = info.hbmColor != nullptr ? bitmap.bmHeight : bitmap.bmHeight / 2;
        }
        if (info.hbmColor != nullptr) {
            DeleteObject(info.hbmColor);
        }
        if (info.hbmMask != nullptr) {
            DeleteObject(info.hbmMask);
        }
    }
    window_.Reset(CreateOrThrow(0, L"TImage", L"", WS_CHILD | WS_VISIBLE, left, top, width_,
                                height_, parent, this));
}

LRESULT CALLBACK TImage::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TImage* self = ObjectOf<TImage>(window, message, lParam);
    switch (message) {
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT: {
            PAINTSTRUCT paint;
            HDC dc = BeginPaint(window, &paint);
            RECT client;
            GetClientRect(window, &client);
            FillSolid(dc, client, GraphiteLook::PanelFace());
            if (self != nullptr && self->icon_ != nullptr) {
                DrawIconEx(dc, 0, 0, self->icon_, self->width_, self->height_, 0, nullptr,
                           DI_NORMAL);
            }
            EndPaint(window, &paint);
            return 0;
        }
        case WM_NCDESTROY:
            ForgetWindow(window, self != nullptr ? &self->window_ : nullptr);
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// ---- TTimer

TTimer::TTimer(unsigned interval) : interval_(interval) {
    RegisterClassOnce(L"TTimer", &TTimer::WindowProc, nullptr);
    window_.Reset(CreateOrThrow(0, L"TTimer", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, this));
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
    KillTimer(window_.Get(), kTimerId);
    if (enabled_ && interval_ != 0) {
        if (SetTimer(window_.Get(), kTimerId, interval_, nullptr) == 0) {
            throw EInOutError(L"Cannot start the timer", GetLastError());
        }
    }
}

LRESULT CALLBACK TTimer::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    TTimer* self = ObjectOf<TTimer>(window, message, lParam);
    switch (message) {
        case WM_TIMER:
            if (self != nullptr && wParam == kTimerId) {
                RaiseEvent(self->OnTimer);
            }
            return 0;
        case WM_NCDESTROY:
            ForgetWindow(window, self != nullptr ? &self->window_ : nullptr);
            break;
        default:
            break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace kestrin
