#pragma once

#include <array>
#include <string>

#include "ProgramFolder/ProgramFiles.h"

namespace kestrin {

// The group that every rule of the suite belongs to. Compared exactly, letter case included.
inline constexpr wchar_t kFirewallRuleGroup[] = L"Kestrin 2000";

// The five program files that get a rule, in the order their rules are ensured.
inline constexpr std::array<const wchar_t*, 5> kFirewallProgramFiles = {
    L"Update.exe", kUpdateContractorFileName, L"Solvane2.exe", L"Tarnik2.exe", L"Pellor2.exe"};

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
// An empty `search` changes nothing.
// Always finishes, within a budget of (n + 1) * (n + 1) replacements, n being the length of the
// original text: every loop that ends within that many replacements gives exactly the rescanning
// result ("ab" -> "ba" turns 50 "a"s and 50 "b"s into 50 "b"s and 50 "a"s; a shortening
// replacement needs at most n). When the text still holds an occurrence after the budget's last
// replacement, the rescanning result is dropped and `text` becomes the original text with each of
// its own occurrences replaced once, from left to right, text formed by a replacement not being
// searched again ("ab" -> "bbaa" in "aab", which never ends, gives "abbaa"). A replacement that
// contains `search` could never end: it gives that one-pass result at once. A lengthening
// replacement may grow the text to n + (n + 1) * (n + 1) * (its growth per replacement)
// characters before the budget runs out. Time grows with the replacements made and the characters
// searched, not with the length of the text times the number of replacements.
void ReplaceTextNoCase(std::wstring& text, const std::wstring& search,
                       const std::wstring& replacement);

// True when a rule's `Grouping` is the suite's group: the same UTF-16 code units exactly.
[[nodiscard]] bool IsFirewallRuleGroup(const std::wstring& grouping);

// True when a rule's `ApplicationName` names `path`: equal once both have their ASCII letters
// upper-cased; every other character must match exactly.
[[nodiscard]] bool IsSameApplication(const std::wstring& path, const std::wstring& applicationName);

}  // namespace kestrin
