/*
 * Forwards the window's firewall work to the free functions of the FireWall unit and translates
 * between the types of the two sides. Failure texts go to the form through a sink that lives for
 * one call, while the fate of each rule comes back in the returned list.
 */
#include "Main/WindowsFirewallSetup.h"

#include "FireWall/FireWall.h"
#include "Platform/Ui/Controls.h"

namespace kestrin {

namespace {

class MessageBoxSink final : public MessageSink {
  public:
    explicit MessageBoxSink(FormControl& form) : form_(form) {}
    void ShowMessage(const std::wstring& text) override { form_.ShowMessage(text); }

  private:
    FormControl& form_;
};

}  // namespace

int WindowsFirewallSetup::IsUserAnAdmin() {
    // The qualifier picks the free function; without it this member would call itself endlessly.
    return kestrin::IsUserAnAdmin();
}

long WindowsFirewallSetup::InitializeCom() {
    return kestrin::InitializeCom();
}

std::vector<FirewallFinding> WindowsFirewallSetup::AllowProgramsThroughFirewall(
    const std::wstring& directory, FormControl& form) {
    MessageBoxSink sink(form);
    std::vector<FirewallFinding> findings;
    for (const RuleReport& report : kestrin::AllowProgramsThroughFirewall(directory, sink)) {
        // Whatever is neither Found nor Added counts as Failed, including a value added to
        // RuleOutcome later.
        const FirewallRuleState state =
            report.Outcome == RuleOutcome::Found   ? FirewallRuleState::Found
            : report.Outcome == RuleOutcome::Added ? FirewallRuleState::Added
                                                   : FirewallRuleState::Failed;
        findings.push_back(FirewallFinding{report.Path, state, report.Message});
    }
    return findings;
}

void WindowsFirewallSetup::UninitializeCom() {
    kestrin::UninitializeCom();
}

}  // namespace kestrin
