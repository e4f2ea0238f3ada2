#include "FireWall/RuleText.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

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

// A text being rewritten at a moving scan position, held in one buffer with a gap at the
// position: the characters before it at the start of the buffer, those from it on at the end.
// Replacing at the position and moving it by a few characters then cost only the characters
// involved, however long the text has grown.
class ScanText {
  public:
    explicit ScanText(const std::wstring& text)
        : buffer_(text.begin(), text.end()), gapBegin_(0), gapEnd_(0) {}

    // How far ahead of the position the first occurrence of `upperSearch` begins (ASCII letters
    // compared without case), or npos when none does.
    [[nodiscard]] std::size_t FindAhead(const std::wstring& upperSearch) const {
        const std::size_t length = upperSearch.size();
        const std::size_t after = buffer_.size() - gapEnd_;
        const wchar_t* here = buffer_.data() + gapEnd_;
        const wchar_t* search = upperSearch.data();
        for (std::size_t start = 0; start + length <= after; ++start) {
            std::size_t i = 0;
            while (i < length && Folded(here[start + i]) == search[i]) {
                ++i;
            }
            if (i == length) {
                return start;
            }
        }
        return std::wstring::npos;
    }
    // Moves the position ahead by `count` characters; there must be as many after it.
    void Forward(std::size_t count) {
        if (gapBegin_ != gapEnd_) {
            std::copy(buffer_.begin() + gapEnd_, buffer_.begin() + gapEnd_ + count,
                      buffer_.begin() + gapBegin_);
        }
        gapBegin_ += count;
        gapEnd_ += count;
    }
    // Moves the position back by `count` characters, or to the start.
    void Back(std::size_t count) {
        wchar_t* data = buffer_.data();
        for (count = std::min(count, gapBegin_); count > 0; --count) {
            data[--gapEnd_] = data[--gapBegin_];
        }
    }
    // Replaces the `length` characters at the position; the position stays before them.
    void ReplaceHere(std::size_t length, const std::wstring& replacement) {
        gapEnd_ += length;
        if (gapEnd_ - gapBegin_ < replacement.size()) {
            Widen(replacement.size());
        }
        gapEnd_ -= replacement.size();
        std::copy(replacement.begin(), replacement.end(), buffer_.begin() + gapEnd_);
    }
    [[nodiscard]] std::wstring Text() const {
        std::wstring text(buffer_.begin(), buffer_.begin() + gapBegin_);
        text.append(buffer_.begin() + gapEnd_, buffer_.end());
        return text;
    }

  private:
    static wchar_t Folded(wchar_t c) {
        return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    }

    // Makes the gap at least `room` characters wide, doubling the buffer.
    void Widen(std::size_t room) {
        const std::size_t after = buffer_.size() - gapEnd_;
        const std::size_t size = std::max(buffer_.size() * 2, gapBegin_ + room + after);
        std::vector<wchar_t> wider(size);
        std::copy(buffer_.begin(), buffer_.begin() + gapBegin_, wider.begin());
        std::copy(buffer_.begin() + gapEnd_, buffer_.end(), wider.end() - after);
        buffer_ = std::move(wider);
        gapEnd_ = size - after;
    }

    std::vector<wchar_t> buffer_;
    std::size_t gapBegin_;  // the position: characters before it are [0, gapBegin_)
    std::size_t gapEnd_;    // characters from the position on are [gapEnd_, size)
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
        const std::size_t ahead = scan.FindAhead(upperSearch);
        if (ahead == std::wstring::npos) {
            text = scan.Text();
            return;
        }
        scan.Forward(ahead);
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
