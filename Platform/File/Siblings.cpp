#include "Platform/File/Siblings.h"

#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/File/File.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using Char = fs::path::value_type;
using Text = fs::path::string_type;

// Counts the decimal digits of `text` from `at`.
std::size_t DigitsAt(const Text& text, std::size_t at) {
    std::size_t end = at;
    while (end < text.size() && text[end] >= static_cast<Char>('0') &&
           text[end] <= static_cast<Char>('9')) {
        ++end;
    }
    return end - at;
}

// True when `text` has `literal` (ASCII) at `at`.
bool LiteralAt(const Text& text, std::size_t at, const char* literal) {
    for (; *literal != '\0'; ++literal, ++at) {
        if (at >= text.size() || text[at] != static_cast<Char>(*literal)) {
            return false;
        }
    }
    return true;
}

}  // namespace

fs::path SiblingName(const fs::path& path, std::uint32_t process, std::uint32_t number) {
    fs::path name = path;
    name += ".~" + std::to_string(process) + "-" + std::to_string(number) + ".tmp";
    return name;
}

bool IsSiblingName(const fs::path& path, const fs::path& entryName) {
    const fs::path baseName = path.filename();
    const Text& base = baseName.native();
    const Text& name = entryName.native();
    if (base.empty() || name.compare(0, base.size(), base) != 0 ||
        !LiteralAt(name, base.size(), ".~")) {
        return false;
    }
    std::size_t at = base.size() + 2;
    const std::size_t processDigits = DigitsAt(name, at);
    // The numbers are 32-bit: ten digits at most.
    if (processDigits == 0 || processDigits > 10) {
        return false;
    }
    at += processDigits;
    if (!LiteralAt(name, at, "-")) {
        return false;
    }
    ++at;
    const std::size_t numberDigits = DigitsAt(name, at);
    if (numberDigits == 0 || numberDigits > 10) {
        return false;
    }
    at += numberDigits;
    return LiteralAt(name, at, ".tmp") && at + 4 == name.size();
}

void RemoveLeftoverSiblings(const fs::path& path) noexcept {
    try {
        // The names are gathered first: removing entries while the folder is read could skip some.
        std::vector<fs::path> leftovers;
        std::error_code error;
        fs::directory_iterator entries(path.parent_path(), error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            const fs::path name = entries->path().filename();
            if (IsSiblingName(path, name)) {
                leftovers.push_back(path.parent_path() / name);
            }
        }
        for (const fs::path& leftover : leftovers) {
            // A folder of that name, or a name that a running process holds, stays.
            (void)RemoveEntry(leftover);
        }
    } catch (const std::exception&) {
        // Memory ran out: what is left stays for the next run.
    }
}

}  // namespace kestrin
