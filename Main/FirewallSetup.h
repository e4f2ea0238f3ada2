#pragma once

#include <string>
#include <vector>

#include "UpdateRun/RunWording.h"

namespace kestrin {

class FormControl;

// The firewall work of the show event, behind a seam: Wine always reports an administrator and
// has no working firewall, so the run's tests put a fake here. The Win32 implementation
// (WindowsFirewallSetup) calls the FireWall unit.
class FirewallSetup {
  public:
    virtual ~FirewallSetup() = default;

    // Nonzero when the user is an administrator.
    [[nodiscard]] virtual int IsUserAnAdmin() = 0;

    // Enters a single-threaded COM apartment on the calling thread; the COM result code.
    virtual long InitializeCom() = 0;

    // Ensures the allow rules of the suite's program files in `directory`. Each failure to add a
    // rule is shown through `form.ShowMessage`, one box per file; returns normally after them,
    // with what became of each file's rule (for the run's record).
    virtual std::vector<RuleReport> AllowProgramsThroughFirewall(const std::wstring& directory,
                                                                 FormControl& form) = 0;

    // Leaves the COM apartment that InitializeCom entered.
    virtual void UninitializeCom() = 0;
};

}  // namespace kestrin
