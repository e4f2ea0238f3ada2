/*
 * Draws the control surfaces with GDI on the device context the caller passes in. Each painter
 * first covers its whole bounds through FillSolid, then puts bevel, caption or icon on top, so
 * panels and images need no separate background erase.
 */
#include "Platform/Ui/Look.h"

namespace kestrin {

namespace {

constexpr COLORREF kFormFace = RGB(37, 39, 43);
constexpr COLORREF kPanelFace = RGB(48, 51, 56);
constexpr COLORREF kBevelLight = RGB(84, 89, 97);
constexpr COLORREF kBevelShadow = RGB(24, 25, 28);
constexpr Color kWindowText{226, 229, 234};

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

void GraphiteLook::PaintImage(HDC dc, const RECT& bounds, HICON icon, int width, int height) {
    FillSolid(dc, bounds, kPanelFace);
    if (icon != nullptr) {
        DrawIconEx(dc, bounds.left, bounds.top, icon, width, height, 0, nullptr, DI_NORMAL);
    }
}

}  // namespace kestrin
