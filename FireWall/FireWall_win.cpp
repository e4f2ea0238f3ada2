#include "FireWall/FireWall.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdio>

#include "FireWall/RuleText.h"
#include "Platform/Com/Automation.h"
#include "Platform/Com/OleError.h"

namespace kestrin {

using Microsoft::WRL::ComPtr;

namespace {

constexpr wchar_t kPolicyProgId[] = L"HNetCfg.FwPolicy2";
constexpr wchar_t kRuleProgId[] = L"HNetCfg.FWRule";
constexpr long kProtocolTcp = 6;
constexpr long kLocalPort = 4000;
constexpr long kActionAllow = 1;

// "EOleException <message> <code>": the code in upper-case hexadecimal, no leading zeros.
std::wstring OleExceptionText(const EOleException& error) {
    wchar_t code[16];
    std::swprintf(code, sizeof code / sizeof code[0], L"%lX",
                  static_cast<unsigned long>(error.ErrorCode()) & 0xFFFFFFFFul);
    return L"EOleException " + error.Message() + L" " + code;
}

bool SearchRules(const std::wstring& path, ObjectFactory& objects) {
    const ComPtr<IDispatch> policy = CreateOleObject(objects, kPolicyProgId);
    const ComPtr<IDispatch> rules = DispatchOf(GetMember(*policy.Get(), L"Rules").Get());
    const ComPtr<IEnumVARIANT> enumerator =
        EnumeratorOf(GetMember(*rules.Get(), L"_NewEnum").Get());
    for (;;) {
        UniqueVariant element;
        ULONG fetched = 0;
        // The end of the collection (S_FALSE) and a failure alike end the search; the count of
        // elements fetched is not looked at.
        if (enumerator->Next(1, element.Receive(), &fetched) != S_OK) {
            return false;
        }
        const ComPtr<IDispatch> rule = DispatchOf(element.Get());
        const UniqueVariant grouping = GetMember(*rule.Get(), L"Grouping");
        // A group that is not text (empty or null) is simply not ours; it must not end the search
        // before a later rule of ours is seen.
        if (grouping.Get().vt == VT_BSTR && IsFirewallRuleGroup(VariantToText(grouping.Get()))) {
            const UniqueVariant application = GetMember(*rule.Get(), L"ApplicationName");
            if (IsSameApplication(path, VariantToText(application.Get()))) {
                return true;
            }
        }
    }
}

// Passes each text on to `inner` and keeps the last one.
class RememberingSink final : public MessageSink {
  public:
    explicit RememberingSink(MessageSink& inner) : inner_(inner) {}
    void ShowMessage(const std::wstring& text) override {
        shown_ = text;
        inner_.ShowMessage(text);
    }
    [[nodiscard]] const std::wstring& Shown() const noexcept { return shown_; }

  private:
    MessageSink& inner_;
    std::wstring shown_;
};

}  // namespace

std::vector<RuleReport> AllowProgramsThroughFirewall(const std::wstring& directory,
                                                     MessageSink& messages) {
    ComObjectFactory objects;
    return AllowProgramsThroughFirewall(directory, objects, messages);
}

std::vector<RuleReport> AllowProgramsThroughFirewall(const std::wstring& directory,
                                                     ObjectFactory& objects,
                                                     MessageSink& messages) {
    std::vector<RuleReport> reports;
    for (const std::wstring& path : FirewallProgramPaths(directory)) {
        reports.push_back(EnsureFirewallRule(path, objects, messages));
    }
    return reports;
}

RuleReport EnsureFirewallRule(const std::wstring& path, ObjectFactory& objects,
                              MessageSink& messages) {
    if (FirewallRuleExists(path, objects)) {
        return RuleReport{path, RuleOutcome::Found, L""};
    }
    // The failure is shown as it always was, and kept for the report as well.
    RememberingSink remembering(messages);
    AddFirewallRule(path, objects, remembering);
    if (remembering.Shown().empty()) {
        return RuleReport{path, RuleOutcome::Added, L""};
    }
    return RuleReport{path, RuleOutcome::Failed, remembering.Shown()};
}

bool FirewallRuleExists(const std::wstring& path, ObjectFactory& objects) {
    try {
        return SearchRules(path, objects);
    } catch (...) {
        // Silent by design, whatever the error (ours, the runtime's, running out of memory): a
        // firewall that cannot be read leads to an attempt to add the rule, and that attempt
        // reports the failure. Letting an error through would skip the remaining files.
        return false;
    }
}

void AddFirewallRule(const std::wstring& path, ObjectFactory& objects, MessageSink& messages) {
    try {
        const ComPtr<IDispatch> policy = CreateOleObject(objects, kPolicyProgId);
        const ComPtr<IDispatch> rules = DispatchOf(GetMember(*policy.Get(), L"Rules").Get());
        UniqueVariant profiles = GetMember(*policy.Get(), L"CurrentProfileTypes");
        const ComPtr<IDispatch> rule = CreateOleObject(objects, kRuleProgId);

        UniqueVariant name = UniqueVariant::FromText(FirewallRuleName(path));
        SetMember(*rule.Get(), L"Name", name.Get());
        UniqueVariant description = UniqueVariant::FromText(L"Allow network traffic");
        SetMember(*rule.Get(), L"Description", description.Get());
        // Held in a variant so that a callee that replaces the referenced text leaves us owning
        // the new one.
        UniqueVariant application = UniqueVariant::FromText(path);
        VARIANT applicationReference = BstrReference(application.Get().bstrVal);
        SetMember(*rule.Get(), L"ApplicationName", applicationReference);
        UniqueVariant protocol = UniqueVariant::FromInt32(kProtocolTcp);
        SetMember(*rule.Get(), L"Protocol", protocol.Get());
        UniqueVariant localPorts = UniqueVariant::FromInt32(kLocalPort);
        SetMember(*rule.Get(), L"LocalPorts", localPorts.Get());
        UniqueVariant enabled = UniqueVariant::FromBool(true);
        SetMember(*rule.Get(), L"Enabled", enabled.Get());
        UniqueVariant grouping = UniqueVariant::FromText(kFirewallRuleGroup);
        SetMember(*rule.Get(), L"Grouping", grouping.Get());
        VARIANT profilesReference = VariantReference(profiles.Get());
        SetMember(*rule.Get(), L"Profiles", profilesReference);
        UniqueVariant action = UniqueVariant::FromInt32(kActionAllow);
        SetMember(*rule.Get(), L"Action", action.Get());

        UniqueVariant ruleValue = UniqueVariant::FromDispatch(rule.Get());
        VARIANT ruleReference = VariantReference(ruleValue.Get());
        CallMethod(*rules.Get(), L"Add", ruleReference);
    } catch (const EOleException& error) {
        messages.ShowMessage(OleExceptionText(error));
    } catch (const Exception& error) {
        messages.ShowMessage(std::wstring(error.ClassName()) + L":" + error.Message());
    }
}

long InitializeCom() {
    return CoInitialize(nullptr);
}

void UninitializeCom() {
    CoUninitialize();
}

int IsUserAnAdmin() {
    return ::IsUserAnAdmin();
}

}  // namespace kestrin
