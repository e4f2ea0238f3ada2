#pragma once

#include <functional>
#include <string>

#include "Main/SystemServices.h"
#include "UpdateCheck/CheckReport.h"

namespace kestrin {

// Runs the steps of an update (UpdateSteps) from `programDirectory` (ending in a backslash)
// without starting anything: reads its Update.ini, asks `system` about the Internet, connects with the settings
// and the remembered data-connection mode (the marker file is read, never written), enters the
// updates folder, downloads the update program into a new folder of the user's temporary folder,
// checks its signature there and deletes it. Nothing in `programDirectory` is written.
// Hands `report` one line per step, in that order, and stops after the first failed step.
// True when every step was ok. Raises only what `report` raises, or std::bad_alloc.
// Windows only.
[[nodiscard]] bool RunUpdateCheck(const std::wstring& programDirectory, SystemServices& system,
                                  const std::function<void(const CheckLine&)>& report);

}  // namespace kestrin
