#pragma once

#include <cstdint>
#include <string>

namespace kestrin {

// A colour as red, green and blue intensities.
struct Color {
    std::uint8_t Red = 0;
    std::uint8_t Green = 0;
    std::uint8_t Blue = 0;

    friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color kRed{255, 0, 0};

// What the update run needs of its window. The Win32 form layer implements it (TForm); tests
// use a recording fake, so the run is tested without a window.
class FormControl {
  public:
    virtual ~FormControl() = default;

    // Closes the window; closing the main window ends the event loop and the program.
    virtual void Close() = 0;

    // Shows `text` in a plain modal message box with an OK button and no icon, captioned with
    // the application's title, and returns when the user has closed it.
    virtual void ShowMessage(const std::wstring& text) = 0;
};

// A panel whose caption is drawn centred on it.
class PanelControl {
  public:
    virtual ~PanelControl() = default;

    [[nodiscard]] virtual std::wstring Caption() const = 0;
    virtual void SetCaption(const std::wstring& caption) = 0;
    [[nodiscard]] virtual Color FontColor() const = 0;
    virtual void SetFontColor(Color color) = 0;
};

// A timer that raises its tick event every Interval milliseconds while Enabled. Changing the
// interval of a running timer restarts the count.
class TimerControl {
  public:
    virtual ~TimerControl() = default;

    [[nodiscard]] virtual bool Enabled() const = 0;
    virtual void SetEnabled(bool enabled) = 0;
    [[nodiscard]] virtual unsigned Interval() const = 0;
    virtual void SetInterval(unsigned milliseconds) = 0;
};

}  // namespace kestrin
