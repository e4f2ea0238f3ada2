#pragma once

#include <functional>
#include <string>

#include "Platform/Os/SystemServices.h"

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

// Runs the steps of an update from `programDirectory` (ending in a backslash) without starting
// anything: reads its Update.ini, asks `system` about the Internet, connects with the settings
// and the remembered data-connection mode (the marker file is read, never written), enters the
// updates folder, downloads the update program into a new folder of the user's temporary folder,
// checks its signature there and deletes it. Nothing in `programDirectory` is written.
// Hands `report` one line per step, in that order, and stops after the first failed step.
// True when every step was ok. Raises only what `report` raises, or std::bad_alloc.
// Windows only.
[[nodiscard]] bool RunUpdateCheck(const std::wstring& programDirectory, SystemServices& system,
                                  const std::function<void(const CheckLine&)>& report);

}  // namespace kestrin
