#pragma once

#include <windows.h>

#include <string>

#include "Platform/Ui/Controls.h"

namespace kestrin {

// The program's own look, in place of a stock visual style: dark graphite surfaces with light
// text, raised panels with a soft bevel. Every colour and every drawing of a control's surface
// lives here, so the controls stay free of look. Windows only.
class GraphiteLook {
  public:
    // The colour of text that has none of its own (the platform's "window text").
    [[nodiscard]] static Color WindowText() noexcept;

    // Paints the form's background over `bounds`.
    static void PaintForm(HDC dc, const RECT& bounds);

    // Paints a raised panel filling `bounds` with `caption` centred both ways in `font` and
    // `textColor`.
    static void PaintPanel(HDC dc, const RECT& bounds, const std::wstring& caption, HFONT font,
                           Color textColor);

    // Where a panel filling `bounds` shows a progress bar: a thin strip along its bottom edge,
    // inside the bevel, below anything else the panel holds.
    [[nodiscard]] static RECT ProgressArea(const RECT& bounds) noexcept;

    // Paints a progress bar over `area` (see ProgressArea): its track, then the share of
    // `progress` that has arrived, or, without a total, a mark at `markStep` of its way to and fro
    // (any number: the way repeats).
    static void PaintProgress(HDC dc, const RECT& area, const Progress& progress,
                              unsigned markStep);

    // Paints an image control lying on a panel: the panel's surface over `bounds`, then `icon`
    // (may be null) at the top left at `width` x `height`.
    static void PaintImage(HDC dc, const RECT& bounds, HICON icon, int width, int height);
};

[[nodiscard]] inline COLORREF ToColorRef(Color color) noexcept {
    return RGB(color.Red, color.Green, color.Blue);
}

}  // namespace kestrin
