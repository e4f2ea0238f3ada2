#pragma once

#include <string>
#include <vector>

#include "FireWall/RuleReport.h"

namespace kestrin {

class ObjectFactory;

// Receives the text of a message box to show (the main window gives the platform's plain modal
// box with caption "Update"; tests record the texts).
class MessageSink {
  public:
    virtual ~MessageSink() = default;
    virtual void ShowMessage(const std::wstring& text) = 0;
};

// Ensures an allow rule in the group "Kestrin 2000" for each of the suite's five program files
// in `directory`, in order (see FirewallProgramPaths). A failure to add a rule is shown through
// `messages`, one text per failed file, and the next file follows. Only adds rules: never
// changes, enables, disables or removes one. Requires COM to be initialised on the calling
// thread. The second form takes the automation objects from `objects`. Gives what became of each
// file's rule, in the same order.
std::vector<RuleReport> AllowProgramsThroughFirewall(const std::wstring& directory,
                                                     MessageSink& messages);
std::vector<RuleReport> AllowProgramsThroughFirewall(const std::wstring& directory,
                                                     ObjectFactory& objects, MessageSink& messages);

// Adds the rule for `path` unless FirewallRuleExists finds one; gives what became of it.
RuleReport EnsureFirewallRule(const std::wstring& path, ObjectFactory& objects,
                              MessageSink& messages);

// True when the firewall holds a rule in the group "Kestrin 2000" (exactly) whose application
// is `path` (ASCII letters compared without case). Walks the rule collection of a new policy
// object from its start. False when there is none and on any failure; reports nothing.
[[nodiscard]] bool FirewallRuleExists(const std::wstring& path, ObjectFactory& objects);

// Adds the allow rule for `path`: TCP, local port 4000, enabled, in the group "Kestrin 2000",
// for the profiles active now, named FirewallRuleName(path). A failure of our error kinds is
// shown through `messages` ("EOleException <message> <code in hex>", or "<class>:<message>")
// and the call returns normally; any other exception passes on. The rule reaches the firewall
// only whole: it is handed to the collection after all its members are set.
void AddFirewallRule(const std::wstring& path, ObjectFactory& objects, MessageSink& messages);

// CoInitialize(nullptr): the calling thread enters a single-threaded apartment. Gives the COM
// result code.
[[nodiscard]] long InitializeCom();

// CoUninitialize(). Pairs with a call of InitializeCom on the same thread.
void UninitializeCom();

// The shell's administrator test: nonzero when the user is an administrator.
[[nodiscard]] int IsUserAnAdmin();

}  // namespace kestrin
