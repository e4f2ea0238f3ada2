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

std::vector<RuleReport> WindowsFirewallSetup::AllowProgramsThroughFirewall(
    const std::wstring& directory, FormControl& form) {
    MessageBoxSink sink(form);
    return kestrin::AllowProgramsThroughFirewall(directory, sink);
}

void WindowsFirewallSetup::UninitializeCom() {
    kestrin::UninitializeCom();
}

}  // namespace kestrin
