#include "UpdateCheck/CheckReport.h"

namespace kestrin {

std::wstring FormatCheckLine(const CheckLine& line) {
    std::wstring text = line.Step + (line.Ok ? L": ok - " : L": FAILED - ") + line.Detail;
    for (wchar_t& c : text) {
        // C0 and C1 controls could move the cursor or rewrite a terminal's lines, and the
        // direction overrides could reorder what is shown: none of them reaches the console.
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        const bool directional = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
        if (control || directional) {
            c = L'?';
        }
    }
    return text;
}

}  // namespace kestrin
