#pragma once

#include "Main/FirewallSetup.h"

namespace kestrin {

// The firewall work as the FireWall unit does it on Windows. Windows only.
class WindowsFirewallSetup final : public FirewallSetup {
  public:
    [[nodiscard]] int IsUserAnAdmin() override;
    long InitializeCom() override;
    // Each failure the FireWall unit reports becomes one plain message box of `form`.
    std::vector<RuleReport> AllowProgramsThroughFirewall(const std::wstring& directory,
                                                         FormControl& form) override;
    void UninitializeCom() override;
};

}  // namespace kestrin
