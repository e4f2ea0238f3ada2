#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// How far a download has come: the bytes that have arrived and, when the server announced it,
// the size of the whole file.
struct Progress {
    std::uint64_t Arrived = 0;
    std::optional<std::uint64_t> Total;

    friend bool operator==(const Progress&, const Progress&) = default;
};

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

    // Takes the window off the screen (and its task-bar button with it); it still exists.
    virtual void Hide() = 0;

    // Runs `work` on the window's thread, after the work posted before it, and returns at once.
    // May be called from any thread while the window's owner lives. Work still waiting when the
    // window is gone is dropped. What `work` raises is treated like an error of any event.
    virtual void Post(std::function<void()> work) = 0;

    // Shows `progress` on the window's task-bar button, where the system offers that (a fill
    // when the total is known, a moving mark when it is not); HideProgress takes it away. Where
    // the system does not, nothing happens.
    virtual void ShowProgress(const Progress& progress) = 0;
    virtual void HideProgress() = 0;
};

// A panel whose caption is drawn centred on it.
class PanelControl {
  public:
    virtual ~PanelControl() = default;

    [[nodiscard]] virtual std::wstring Caption() const = 0;
    virtual void SetCaption(const std::wstring& caption) = 0;
    [[nodiscard]] virtual Color FontColor() const = 0;
    virtual void SetFontColor(Color color) = 0;

    // Shows `progress` as a thin bar along the panel's bottom edge, under the caption, which
    // stays as it is: filled by the share that has arrived when the total is known, a mark moving
    // to and fro when it is not. HideProgress takes the bar away. The panel repaints the bar at
    // most every kProgressRepaintMs, however often it is told.
    virtual void ShowProgress(const Progress& progress) = 0;
    virtual void HideProgress() = 0;
};

// The least time between two repaints of a progress bar.
inline constexpr unsigned kProgressRepaintMs = 50;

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
