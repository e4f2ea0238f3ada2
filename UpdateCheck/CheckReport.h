#pragma once

// The deployers' check in words: one report line per step of the update. Portable, so that every
// wording is tested natively; UpdateCheck_win.cpp runs the steps and prints the lines.
#include <string>

#include "Main/UpdateSteps.h"
#include "UpdateInfo/UpdateInfo.h"

namespace kestrin {

// One line of the check's report: a step, whether it was ok, and what it found.
struct CheckLine {
    std::wstring Step;  // "settings", "internet", "connect", "folder", "download" or "signature"
    bool Ok = false;
    std::wstring Detail;  // never holds the password
};

// "<step>: ok - <detail>" or "<step>: FAILED - <detail>". Control characters (which a server's
// certificate or the settings could carry to a terminal) are shown as "?".
[[nodiscard]] std::wstring FormatCheckLine(const CheckLine& line);

// The report line of one step's outcome. `settings` are the settings that the steps read; they
// are named in the settings line (never the password) and in the signature line.
// The Remove and Start steps, which the check never runs, have no line of their own: their
// outcomes give a line named after the step all the same.
[[nodiscard]] CheckLine DescribeStep(const StepOutcome& outcome, const Settings& settings);

// What the system's trust verification result `status` means, in words, with its code.
[[nodiscard]] std::wstring TrustStatusText(long status);

}  // namespace kestrin
