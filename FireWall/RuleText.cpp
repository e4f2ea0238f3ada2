#include "FireWall/RuleText.h"

#include <cstddef>
#include <limits>

#include "StrLib/StrLib.h"

namespace kestrin {

namespace {

// Replacements allowed per character of the original text when a replacement does not shorten
// the text. Every loop that merely replaces what was there (such as "\" -> " ") needs at most one
// per character; only loops that keep re-forming their search text come near the limit.
constexpr std::size_t kReplacementsPerCharacter = 8;

// `text` with each occurrence of `upperSearch` found in one left-to-right scan replaced; text
// formed by a replacement is not searched again.
std::wstring ReplaceEachOnce(const std::wstring& text, const std::wstring& upperSearch,
                             const std::wstring& replacement) {
    const std::wstring upperText = AsciiUpperCase(text);
    std::wstring result;
    result.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t pos = upperText.find(upperSearch); pos != std::wstring::npos;
         pos = upperText.find(upperSearch, from)) {
        result.append(text, from, pos - from);
        result += replacement;
        from = pos + upperSearch.size();
    }
    result.append(text, from, std::wstring::npos);
    return result;
}

}  // namespace

std::array<std::wstring, 5> FirewallProgramPaths(const std::wstring& directory) {
    const std::wstring prefix = WithTrailingBackslash(directory);
    std::array<std::wstring, 5> paths;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        paths[i] = prefix + kFirewallProgramFiles[i];
    }
    return paths;
}

std::wstring FirewallRuleName(const std::wstring& path) {
    std::wstring name = path;
    ReplaceTextNoCase(name, L".exe", L"");
    ReplaceTextNoCase(name, L":\\", L" ");
    ReplaceTextNoCase(name, L"\\", L" ");
    return name;
}

void ReplaceTextNoCase(std::wstring& text, const std::wstring& search,
                       const std::wstring& replacement) {
    if (search.empty()) {
        return;
    }
    const std::wstring upperSearch = AsciiUpperCase(search);
    const std::wstring upperReplacement = AsciiUpperCase(replacement);
    // A replacement that contains its search text would be found again at once, without end.
    if (upperReplacement.find(upperSearch) != std::wstring::npos) {
        text = ReplaceEachOnce(text, upperSearch, replacement);
        return;
    }
    // A shortening replacement always ends: the text loses characters with each one.
    const std::size_t budget = replacement.size() < search.size()
                                   ? std::numeric_limits<std::size_t>::max()
                                   : kReplacementsPerCharacter * (text.size() + 1);
    std::wstring changed = text;
    std::wstring upperChanged = AsciiUpperCase(text);
    std::size_t from = 0;
    for (std::size_t count = 0;; ++count) {
        const std::size_t pos = upperChanged.find(upperSearch, from);
        if (pos == std::wstring::npos) {
            text = std::move(changed);
            return;
        }
        if (count == budget) {
            text = ReplaceEachOnce(text, upperSearch, replacement);
            return;
        }
        changed.replace(pos, search.size(), replacement);
        upperChanged.replace(pos, search.size(), upperReplacement);
        // The text before `pos` is unchanged and held no occurrence, so a new one can only begin
        // within the last search.size() - 1 characters before the replacement. Searching from
        // there finds what a search from the beginning would find.
        from = pos >= search.size() - 1 ? pos - (search.size() - 1) : 0;
    }
}

bool IsFirewallRuleGroup(const std::wstring& grouping) {
    return grouping == kFirewallRuleGroup;
}

bool IsSameApplication(const std::wstring& path, const std::wstring& applicationName) {
    return AsciiUpperCase(path) == AsciiUpperCase(applicationName);
}

}  // namespace kestrin
