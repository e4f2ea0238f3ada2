#pragma once

#include <functional>
#include <string>

#include "UpdateRun/RunWording.h"
#include "UpdateRun/SystemServices.h"

namespace kestrin {

// Runs the check's plan (CheckPlan) from `programDirectory` (ending in a backslash) without
// starting anything: reads its Update.ini, asks `system` about the Internet, makes a new folder in
// the user's temporary folder, connects with the settings and the remembered data-connection mode
// (the marker file is read, never written), enters the updates folder, downloads the update
// program into that folder, checks its signature there, and last looks at the program folder as
// Update.exe would use it (SystemServices::InspectProgramFolder, the "program folder" line); the
// folder and the download are removed at the end. Nothing in `programDirectory` is written but for
// that step's probe file, which is removed again. Hands `report` one line per step, in that order
// (a folder that was made is no finding and gets none), and stops after the first failed step. True
// when every step was ok. Raises only what `report` raises, or std::bad_alloc.
[[nodiscard]] bool RunUpdateCheck(const std::wstring& programDirectory, SystemServices& system,
                                  const std::function<void(const CheckLine&)>& report);

// The check of each entry of ServerAddress on its own: a farm's second server or a failover entry
// is otherwise only seen on the day it is needed. Reads the settings once; when they have a
// problem (a malformed ServerAddress included), it is RunUpdateCheck, which reports them and
// stops. Otherwise, for each entry in the order written, hands `heading` the block's first line
// (EntryHeading), then runs RunUpdateCheck's plan with ServerAddress that entry alone, handing
// `report` its lines; last hands `report` the summary (DescribeEachEntry). True when every
// entry's check was ok. Raises only what the callbacks raise, or std::bad_alloc.
[[nodiscard]] bool RunUpdateCheckEach(const std::wstring& programDirectory, SystemServices& system,
                                      const std::function<void(const std::wstring&)>& heading,
                                      const std::function<void(const CheckLine&)>& report);

}  // namespace kestrin
