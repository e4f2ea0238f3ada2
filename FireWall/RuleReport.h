#pragma once

// What the firewall work found of each program file's rule: the FireWall unit gives it, the
// run's record tells it. Portable.
#include <string>

namespace kestrin {

// What became of one program file's rule.
enum class RuleOutcome {
    Found,   // a rule of the group was there already
    Added,   // the rule was added
    Failed,  // adding it failed, and the failure was shown
};
struct RuleReport {
    std::wstring Path;  // the program file's path
    RuleOutcome Outcome = RuleOutcome::Failed;
    std::wstring Message;  // when Failed: the text of the failure's message box
};

}  // namespace kestrin
