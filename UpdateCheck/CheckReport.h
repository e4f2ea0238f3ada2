#pragma once

// The deployers' check on the console: how a line of the report (RunWording) is printed.
// Main_win.cpp runs the check (RunUpdateCheck) and prints each line it is handed.
#include <string>

#include "UpdateRun/RunWording.h"

namespace kestrin {

// "<step>: ok - <detail>" or "<step>: FAILED - <detail>" (CheckLineText): control and direction
// characters, which a server's certificate or the settings could carry to a terminal, are shown
// as "?".
[[nodiscard]] std::wstring FormatCheckLine(const CheckLine& line);

}  // namespace kestrin
