#pragma once

#include <array>
#include <string>

namespace kestrin {

// The group that every rule of the suite belongs to. Compared exactly, letter case included.
inline constexpr wchar_t kFirewallRuleGroup[] = L"Kestrin 2000";

// The five program files that get a rule, in the order their rules are ensured.
inline constexpr std::array<const wchar_t*, 5> kFirewallProgramFiles = {
    L"Update.exe", L"UpdateContractor.exe", L"Solvane2.exe", L"Tarnik2.exe", L"Pellor2.exe"};

// The paths of the five program files in `directory`, in order. The directory gets a trailing
// backslash unless it has one; an empty directory gives the bare file names. Whether the files
// exist is not looked at.
[[nodiscard]] std::array<std::wstring, 5> FirewallProgramPaths(const std::wstring& directory);

// The display name of the rule for `path`: every ".exe" removed, every ":\" and then every
// remaining "\" turned into one space, all matched regardless of ASCII letter case.
// Example: D:\Apps\Suite\Update.exe gives "D Apps Suite Update".
[[nodiscard]] std::wstring FirewallRuleName(const std::wstring& path);

// Replaces every occurrence of `search` in `text`, ignoring the case of ASCII letters. After each
// replacement the search starts again from the beginning, so an occurrence that a replacement
// forms with its neighbours is replaced too ("a..exeexe" without ".exe" is "a").
// Always finishes. An empty `search` changes nothing. Where rescanning could go on forever, each
// occurrence in the original text is replaced once, from left to right instead: when the
// replacement contains `search`, and when a replacement that does not shorten the text needs more
// than eight replacements per character of the original text (one that keeps re-forming its
// search text, such as "ab" -> "bbaa" in "aab"). A shortening replacement always rescans.
void ReplaceTextNoCase(std::wstring& text, const std::wstring& search,
                       const std::wstring& replacement);

// True when a rule's `Grouping` is the suite's group: the same UTF-16 code units exactly.
[[nodiscard]] bool IsFirewallRuleGroup(const std::wstring& grouping);

// True when a rule's `ApplicationName` names `path`: equal once both have their ASCII letters
// upper-cased; every other character must match exactly.
[[nodiscard]] bool IsSameApplication(const std::wstring& path, const std::wstring& applicationName);

}  // namespace kestrin
