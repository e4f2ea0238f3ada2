#include "UpdateCheck/CheckReport.h"

namespace kestrin {

std::wstring FormatCheckLine(const CheckLine& line) {
    // The console shows the line as the run's record holds it: one wording, one sanitising.
    return CheckLineText(line);
}

}  // namespace kestrin
