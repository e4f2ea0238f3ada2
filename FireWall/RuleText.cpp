#include "FireWall/RuleText.h"

#include <cstddef>
#include <limits>

#include "StrLib/StrLib.h"

namespace kestrin {

namespace {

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

// The replacements ReplaceTextNoCase may make for a text of `length` characters: (length + 1)
// squared, or the largest size_t should that not fit.
std::size_t ReplacementBudget(std::size_t length) {
    const std::size_t side = length + 1;
    if (side > std::numeric_limits<std::size_t>::max() / side) {
        return std::numeric_limits<std::size_t>::max();
    }
    return side * side;
}

// A text being rewritten at a moving scan position: the characters before the position, and
// those from the position on in reverse order. Replacing at the position and moving it by a few
// characters then cost only the characters involved, however long the text has grown.
class ScanText {
  public:
    explicit ScanText(const std::wstring& text) : fromPosition_(text.rbegin(), text.rend()) {}

    // Whether `upperSearch` starts at the position, ASCII letters compared without case.
    [[nodiscard]] bool MatchesHere(const std::wstring& upperSearch) const {
        if (fromPosition_.size() < upperSearch.size()) {
            return false;
        }
        auto next = fromPosition_.rbegin();
        for (const wchar_t wanted : upperSearch) {
            if (Folded(*next++) != wanted) {
                return false;
            }
        }
        return true;
    }
    [[nodiscard]] std::size_t Remaining() const { return fromPosition_.size(); }
    void Forward() {
        beforePosition_.push_back(fromPosition_.back());
        fromPosition_.pop_back();
    }
    // Moves the position back by `count` characters, or to the start.
    void Back(std::size_t count) {
        for (; count > 0 && !beforePosition_.empty(); --count) {
            fromPosition_.push_back(beforePosition_.back());
            beforePosition_.pop_back();
        }
    }
    // Replaces the `length` characters at the position; the position stays before them.
    void ReplaceHere(std::size_t length, const std::wstring& replacement) {
        fromPosition_.resize(fromPosition_.size() - length);
        fromPosition_.append(replacement.rbegin(), replacement.rend());
    }
    [[nodiscard]] std::wstring Text() const {
        return beforePosition_ + std::wstring(fromPosition_.rbegin(), fromPosition_.rend());
    }

  private:
    static wchar_t Folded(wchar_t c) {
        return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    }

    std::wstring beforePosition_;
    std::wstring fromPosition_;  // reversed
};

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
    // A replacement that contains its search text is found again at once: the loop could never
    // finish, so the budget would run out whatever the text.
    if (AsciiUpperCase(replacement).find(upperSearch) != std::wstring::npos) {
        text = ReplaceEachOnce(text, upperSearch, replacement);
        return;
    }
    const std::size_t budget = ReplacementBudget(text.size());
    ScanText scan(text);
    for (std::size_t count = 0;; ++count) {
        // The text before the position holds no occurrence: an occurrence that began there would
        // have been replaced already. So the first occurrence at or after the position is the
        // first occurrence of the whole text, the one a search from its start finds.
        while (!scan.MatchesHere(upperSearch)) {
            if (scan.Remaining() <= upperSearch.size()) {
                text = scan.Text();
                return;
            }
            scan.Forward();
        }
        if (count == budget) {
            text = ReplaceEachOnce(text, upperSearch, replacement);
            return;
        }
        scan.ReplaceHere(upperSearch.size(), replacement);
        // The replacement can form an occurrence with at most search.size() - 1 characters before
        // it; everything before those is unchanged and still holds none.
        scan.Back(upperSearch.size() - 1);
    }
}

bool IsFirewallRuleGroup(const std::wstring& grouping) {
    return grouping == kFirewallRuleGroup;
}

bool IsSameApplication(const std::wstring& path, const std::wstring& applicationName) {
    return AsciiUpperCase(path) == AsciiUpperCase(applicationName);
}

}  // namespace kestrin
