#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "Platform/UniqueHandle.h"
#include "Platform/Ui/Controls.h"

namespace kestrin {

// The small form library of the program over Win32: a fixed-size dialog form, a panel with a
// centred caption, an image showing an icon, a timer, and the plain message box. Everything
// runs on the thread that created it, inside RunMessageLoop. Windows only.

struct WindowTraits {
    using Handle = HWND;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle handle) noexcept { DestroyWindow(handle); }
};
using WindowHandle = UniqueHandle<WindowTraits>;

struct FontTraits {
    using Handle = HFONT;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle handle) noexcept { DeleteObject(handle); }
};
using FontHandle = UniqueHandle<FontTraits>;

struct IconTraits {
    using Handle = HICON;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle handle) noexcept { DestroyIcon(handle); }
};
using IconHandle = UniqueHandle<IconTraits>;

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

// The application's main form: a fixed-size dialog frame with a title bar and no system menu or
// buttons, its own task-bar button, centred on the desktop when shown. Closing it ends
// RunMessageLoop. The window exists (hidden) from construction on.
class TForm final : public FormControl {
  public:
    explicit TForm(const FormDescription& description);
    TForm(const TForm&) = delete;
    TForm& operator=(const TForm&) = delete;
    ~TForm() override = default;

    // Raised once, the first time the form is shown, before the window becomes visible.
    std::function<void()> OnShow;

    [[nodiscard]] HWND Handle() const noexcept { return window_.Get(); }

    // Centres the form on the desktop and makes it visible; raises OnShow first the first time.
    void Show();

    void Close() override;
    void ShowMessage(const std::wstring& text) override;

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    WindowHandle window_;
    bool shown_ = false;
};

// A raised panel filling its parent's client area, whose caption is drawn centred both ways.
// Its window text is always the caption, so screen readers and UI automation can read it.
class TPanel final : public PanelControl {
  public:
    TPanel(HWND parent, const std::wstring& caption, const FontDescription& font);
    TPanel(const TPanel&) = delete;
    TPanel& operator=(const TPanel&) = delete;
    ~TPanel() override = default;

    [[nodiscard]] HWND Handle() const noexcept { return window_.Get(); }

    [[nodiscard]] std::wstring Caption() const override;
    void SetCaption(const std::wstring& caption) override;
    [[nodiscard]] Color FontColor() const override { return fontColor_; }
    void SetFontColor(Color color) override;

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    FontHandle font_;
    Color fontColor_;
    WindowHandle window_;
};

// An image control showing an icon at its own size (it sizes itself to its picture).
class TImage final {
  public:
    // `icon` is not owned and must outlive the image.
    TImage(HWND parent, int left, int top, HICON icon);
    TImage(const TImage&) = delete;
    TImage& operator=(const TImage&) = delete;

    [[nodiscard]] HWND Handle() const noexcept { return window_.Get(); }

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HICON icon_;
    int width_ = 0;
    int height_ = 0;
    WindowHandle window_;
};

// A timer on the event loop: OnTimer is raised every Interval milliseconds while it is enabled.
// Created stopped with the given interval.
class TTimer final : public TimerControl {
  public:
    explicit TTimer(unsigned interval);
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;
    ~TTimer() override = default;

    std::function<void()> OnTimer;

    [[nodiscard]] bool Enabled() const override { return enabled_; }
    void SetEnabled(bool enabled) override;
    [[nodiscard]] unsigned Interval() const override { return interval_; }
    void SetInterval(unsigned milliseconds) override;

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void Update();

    bool enabled_ = false;
    unsigned interval_;
    WindowHandle window_;
};

}  // namespace kestrin
