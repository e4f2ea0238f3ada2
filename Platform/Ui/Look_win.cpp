#include "Platform/Ui/Look.h"

#include <algorithm>
#include <cstdint>

namespace kestrin {

namespace {

constexpr COLORREF kFormFace = RGB(37, 39, 43);
constexpr COLORREF kPanelFace = RGB(48, 51, 56);
constexpr COLORREF kBevelLight = RGB(84, 89, 97);
constexpr COLORREF kBevelShadow = RGB(24, 25, 28);
constexpr Color kWindowText{226, 229, 234};
// The progress bar: a dark groove and a cool blue fill, far from the red of a failure.
constexpr COLORREF kProgressTrack = RGB(31, 33, 37);
constexpr COLORREF kProgressFill = RGB(86, 156, 214);
constexpr LONG kProgressHeight = 3;
// Without a total, a mark a fifth of the bar long goes to and fro in this many steps each way.
constexpr unsigned kMarkSteps = 40;

void FillSolid(HDC dc, const RECT& area, COLORREF colour) {
    SetBkColor(dc, colour);
    // With ETO_OPAQUE and no text this just fills the rectangle with the background colour, so
    // there is no brush to create and free.
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &area, nullptr, 0, nullptr);
}

}  // namespace

Color GraphiteLook::WindowText() noexcept {
    return kWindowText;
}

void GraphiteLook::PaintForm(HDC dc, const RECT& bounds) {
    FillSolid(dc, bounds, kFormFace);
}

void GraphiteLook::PaintPanel(HDC dc, const RECT& bounds, const std::wstring& caption, HFONT font,
                              Color textColor) {
    FillSolid(dc, bounds, kPanelFace);
    // A one-pixel bevel: light along the top and left edges, dark along the bottom and right.
    const LONG right = bounds.right - 1;
    const LONG bottom = bounds.bottom - 1;
    FillSolid(dc, RECT{bounds.left, bounds.top, bounds.right, bounds.top + 1}, kBevelLight);
    FillSolid(dc, RECT{bounds.left, bounds.top, bounds.left + 1, bounds.bottom}, kBevelLight);
    // The dark edges come after the light ones, so the shared top-right and bottom-left corner
    // pixels end up dark.
    FillSolid(dc, RECT{bounds.left, bottom, bounds.right, bounds.bottom}, kBevelShadow);
    FillSolid(dc, RECT{right, bounds.top, bounds.right, bounds.bottom}, kBevelShadow);

    const HGDIOBJ oldFont = SelectObject(dc, font);
    // FillSolid left kBevelShadow as the background colour; in opaque mode it would show behind
    // the letters.
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, ToColorRef(textColor));
    RECT textArea = bounds;
    DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &textArea,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, oldFont);
}

RECT GraphiteLook::ProgressArea(const RECT& bounds) noexcept {
    // Inside the one-pixel bevel of the panel.
    return RECT{bounds.left + 1, bounds.bottom - 1 - kProgressHeight, bounds.right - 1,
                bounds.bottom - 1};
}

void GraphiteLook::PaintProgress(HDC dc, const RECT& area, const Progress& progress,
                                 unsigned markStep) {
    FillSolid(dc, area, kProgressTrack);
    const LONG width = area.right - area.left;
    if (width <= 0) {
        return;
    }
    RECT fill = area;
    if (progress.Total) {
        const std::uint64_t total = *progress.Total;
        const std::uint64_t arrived = std::min(progress.Arrived, total);
        // In floating point: a file of gigabytes times the width would not fit in 64 bits.
        const double share =
            total == 0 ? 1.0 : static_cast<double>(arrived) / static_cast<double>(total);
        fill.right = area.left + static_cast<LONG>(share * static_cast<double>(width));
    } else {
        const LONG mark = std::max<LONG>(width / 5, 1);
        const unsigned step = markStep % (2 * kMarkSteps);
        const unsigned along = step < kMarkSteps ? step : 2 * kMarkSteps - step;
        fill.left = area.left + static_cast<LONG>((width - mark) * static_cast<LONG>(along) /
                                                  static_cast<LONG>(kMarkSteps));
        fill.right = fill.left + mark;
    }
    if (fill.right > fill.left) {
        FillSolid(dc, fill, kProgressFill);
    }
}

void GraphiteLook::PaintImage(HDC dc, const RECT& bounds, HICON icon, int width, int height) {
    FillSolid(dc, bounds, kPanelFace);
    if (icon != nullptr) {
        DrawIconEx(dc, bounds.left, bounds.top, icon, width, height, 0, nullptr, DI_NORMAL);
    }
}

}  // namespace kestrin
