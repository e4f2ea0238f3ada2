#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/UniqueHandle.h"
#include "Platform/Ui/Controls.h"

namespace kestrin {

// The small form library of the program over Win32: a fixed-size dialog form, a panel with a
// centred caption, an image showing an icon, a timer, and the plain message box. Everything
// runs on the thread that created it, inside RunMessageLoop; other threads only hand the form
// work to run there (TForm::Post). Windows only.

// Traits of a USER or GDI handle, where null owns nothing and `release` gives a handle back.
template <typename H, auto release>
struct NullHandleTraits {
    using Handle = H;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle handle) noexcept { release(handle); }
};

using WindowHandle = UniqueHandle<NullHandleTraits<HWND, &DestroyWindow>>;
using FontHandle = UniqueHandle<NullHandleTraits<HFONT, &DeleteObject>>;
using BitmapHandle = UniqueHandle<NullHandleTraits<HBITMAP, &DeleteObject>>;
using IconHandle = UniqueHandle<NullHandleTraits<HICON, &DestroyIcon>>;

// What a form's description sets.
struct FormDescription {
    std::wstring ClassName;  // the window class, e.g. L"TMainForm"
    std::wstring Caption;
    int ClientWidth = 0;  // pixels; the form is never rescaled for the screen's DPI
    int ClientHeight = 0;
    bool StayOnTop = false;
    HICON Icon = nullptr;  // not owned; must outlive the form
};

// A font by face name and LOGFONT height (negative: the character height in pixels).
struct FontDescription {
    std::wstring Name;
    int Height = 0;
};

// Loads an icon resource of the running program at the given size. Invalid when missing.
[[nodiscard]] IconHandle LoadProgramIcon(const wchar_t* resourceName, int size);

// The application's title: the running program file's name up to its first dot ("Update").
[[nodiscard]] std::wstring ApplicationTitle();

// Runs the event loop until the main form is closed. An error that escaped an event handler
// ends the loop and is raised again here.
void RunMessageLoop();

// What every control of the form layer shares: it owns one window, and every message of that
// window reaches the control through one window procedure, which also does the bookkeeping
// (tying the window to its control, letting go of a window that the system destroys by itself)
// and the default handling.
class Control {
  public:
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    [[nodiscard]] HWND Handle() const noexcept { return window_.Get(); }

    // Destroys the window, if the system has not already done so, without calling back into
    // the control (its own parts are gone by now).
    virtual ~Control();

  protected:
    Control() = default;

    // Registers `className` on first use (with `icon` as the class icon) and creates the
    // control's window with it at `x`, `y` with the outer size `width` x `height`. Raises
    // EInOutError.
    void CreateWindowOf(const wchar_t* className, HICON icon, DWORD exStyle, const wchar_t* text,
                        DWORD style, int x, int y, int width, int height, HWND parent);

    // Handles one message of the window; no value means the system's default handling.
    [[nodiscard]] virtual std::optional<LRESULT> HandleMessage(UINT message, WPARAM wParam,
                                                               LPARAM lParam) = 0;

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    WindowHandle window_;
};

class TaskbarProgress;

// The application's main form: a fixed-size dialog frame with a title bar and no system menu or
// buttons, its own task-bar button, centred on the desktop when shown. Closing it ends
// RunMessageLoop. The window exists (hidden) from construction on.
class TForm final : public Control, public FormControl {
  public:
    explicit TForm(const FormDescription& description);
    ~TForm() override;

    // Raised once, the first time the form is shown, before the window becomes visible. An error
    // that escapes it is treated like one from any other event (see RunMessageLoop).
    std::function<void()> OnShow;

    // Raised when the form is asked to close from outside (WM_CLOSE: Alt+F4, the task bar, another
    // program); false keeps it open. Unset: it closes. Close() itself asks nobody.
    std::function<bool()> OnCloseQuery;

    // Raised when the user's session is ending (WM_ENDSESSION): the system may end the program
    // at any moment once it returns.
    std::function<void()> OnEndSession;

    // Centres the form on the desktop and makes it visible; raises OnShow first the first time.
    void Show();

    void Close() override;
    void ShowMessage(const std::wstring& text) override;
    void Hide() override;
    void Post(std::function<void()> work) override;
    void ShowProgress(const Progress& progress) override;
    void HideProgress() override;

  private:
    std::optional<LRESULT> HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void RunPosted();

    bool shown_ = false;
    // The window that posted work is announced to; set once, before any other thread may post.
    HWND postTarget_ = nullptr;
    std::mutex postedLock_;
    std::deque<std::function<void()>> posted_;
    // Made on the first ShowProgress; null where the system offers no task-bar progress.
    std::unique_ptr<TaskbarProgress> taskbar_;
    bool taskbarTried_ = false;
};

// A raised panel filling its parent's client area, whose caption is drawn centred both ways.
// Its window text is always the caption, so screen readers and UI automation can read it.
class TPanel final : public Control, public PanelControl {
  public:
    TPanel(HWND parent, const std::wstring& caption, const FontDescription& font);
    ~TPanel() override = default;

    [[nodiscard]] std::wstring Caption() const override;
    void SetCaption(const std::wstring& caption) override;
    [[nodiscard]] Color FontColor() const override { return fontColor_; }
    void SetFontColor(Color color) override;
    void ShowProgress(const Progress& progress) override;
    void HideProgress() override;

  private:
    std::optional<LRESULT> HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    [[nodiscard]] RECT BarArea() const;

    FontHandle font_;
    Color fontColor_;
    // The bar: what it shows, what was last painted, and the moving mark's step.
    std::optional<Progress> progress_;
    std::optional<Progress> painted_;
    unsigned markStep_ = 0;
};

// An image control showing an icon at its own size (it sizes itself to its picture).
class TImage final : public Control {
  public:
    // `icon` is not owned and must outlive the image.
    TImage(HWND parent, int left, int top, HICON icon);

  private:
    std::optional<LRESULT> HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

    HICON icon_;
    int width_ = 0;
    int height_ = 0;
};

// A timer on the event loop: OnTimer is raised every Interval milliseconds while it is enabled.
// Created stopped with the given interval.
class TTimer final : public Control, public TimerControl {
  public:
    explicit TTimer(unsigned interval);
    ~TTimer() override = default;

    std::function<void()> OnTimer;

    [[nodiscard]] bool Enabled() const override { return enabled_; }
    void SetEnabled(bool enabled) override;
    [[nodiscard]] unsigned Interval() const override { return interval_; }
    void SetInterval(unsigned milliseconds) override;

  private:
    std::optional<LRESULT> HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
    void Update();

    bool enabled_ = false;
    unsigned interval_;
};

}  // namespace kestrin
