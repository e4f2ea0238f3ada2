#include "UpdateInfo/ServerAddress.h"

#include <algorithm>

namespace kestrin {
namespace {

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

std::wstring_view TrimBlanks(std::wstring_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Spelled out as ASCII ranges so that no locale can let in a letter such as "ü"; the narrowing to
// Name in ReadEntry relies on it.
bool IsAsciiAlnum(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
}

// Why `name` cannot be a host name, or empty when it can.
std::wstring HostNameProblem(std::wstring_view name) {
    // Dropped before measuring, so a final dot does not count towards the 253. Only one goes:
    // "host.." still ends in an empty label and is refused.
    if (name.ends_with(L'.')) {
        name.remove_suffix(1);
    }
    if (name.size() > kMaxHostNameLength) {
        return L"the name is longer than " + std::to_wstring(kMaxHostNameLength) + L" characters";
    }
    std::wstring_view rest = name;
    bool lastAllDigits = false;
    for (;;) {
        const std::size_t dot = rest.find(L'.');
        const std::wstring_view label = rest.substr(0, dot);
        if (label.empty()) {
            return L"the name has an empty label";
        }
        if (label.size() > kMaxHostLabelLength) {
            return L"a label of the name is longer than " + std::to_wstring(kMaxHostLabelLength) +
                   L" characters";
        }
        if (!std::all_of(label.begin(), label.end(),
                         [](wchar_t c) { return IsAsciiAlnum(c) || c == L'-'; })) {
            return L"a host name holds only letters, digits, hyphens and dots";
        }
        if (label.front() == L'-' || label.back() == L'-') {
            return L"a label of the name starts or ends with a hyphen";
        }
        lastAllDigits = std::all_of(label.begin(), label.end(),
                                    [](wchar_t c) { return c >= L'0' && c <= L'9'; });
        if (dot == std::wstring_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    if (lastAllDigits) {
        return L"it is not an IPv4 address in dotted decimal";
    }
    return {};
}

// Reads one entry into `entry`; returns why it is malformed, or empty.
std::wstring ReadEntry(std::wstring_view text, ServerEntry& entry) {
    // Set before any check, because the caller quotes it in the problem message.
    entry.Text = std::wstring(text);
    if (text.empty()) {
        return L"an entry is empty";
    }
    if (text.find(L"://") != std::wstring_view::npos) {
        return L"a URL is not an address: write the host alone";
    }
    if (text.front() == L'[') {
        const std::size_t close = text.find(L']');
        if (close == std::wstring_view::npos) {
            return L"a \"[\" without its \"]\"";
        }
        if (close + 1 != text.size()) {
            return text[close + 1] == L':' ? L"a port is not part of the address (21 is fixed)"
                                           : L"text after \"]\"";
        }
        // For "[::1]" close is 4, so the 3 characters from index 1 are "::1".
        const auto v6 = ParseIpv6(text.substr(1, close - 1));
        if (!v6) {
            return L"no IPv6 address between \"[\" and \"]\"";
        }
        entry.Address = IpAddress::V6(*v6);
        return {};
    }
    // Tried before looking for colons, since a bare IPv6 address contains them.
    if (const std::optional<IpAddress> address = ParseIp(text)) {
        entry.Address = address;
        return {};
    }
    const std::size_t colon = text.find(L':');
    if (colon != std::wstring_view::npos) {
        // One colon after a name or IPv4 address is a port; more are a malformed IPv6 address.
        if (text.find(L':', colon + 1) == std::wstring_view::npos) {
            return L"a port is not part of the address (21 is fixed)";
        }
        return L"not an IPv6 address";
    }
    std::wstring problem = HostNameProblem(text);
    if (!problem.empty()) {
        return problem;
    }
    // HostNameProblem trimmed only its own view, so a final dot stays in Name.
    entry.Name.assign(text.begin(), text.end());  // ASCII, checked above
    return {};
}

// The problem of a setting that holds an account before "@", naming the entry by what follows
// the last "@" up to the next comma: never a character of what stands before it.
std::wstring CredentialsProblem(std::wstring_view setting) {
    const std::size_t at = setting.rfind(L'@');
    const std::size_t comma = setting.find(L',', at);
    const std::wstring_view entry = TrimBlanks(setting.substr(0, comma));
    return L"ServerAddress entry \"" + ShownServerAddress(entry) +
           L"\": a user name or password is not part of the address (what stands before \"@\" "
           L"is not shown): write the host alone, the account in ServerUser and ServerPassword";
}

}  // namespace

std::wstring ShownServerAddress(std::wstring_view text) {
    const std::size_t at = text.rfind(L'@');
    if (at == std::wstring_view::npos) {
        return std::wstring(text);
    }
    return L"...@" + std::wstring(text.substr(at + 1));
}

ServerAddressReading ReadServerAddress(std::wstring_view setting) {
    ServerAddressReading reading;
    // An account written into the address is a problem before any other, so that no entry is
    // ever shown with a password in it (it may hold the commas that separate entries).
    if (setting.find(L'@') != std::wstring_view::npos) {
        reading.Problem = CredentialsProblem(setting);
        return reading;
    }
    const auto entries =
        static_cast<std::size_t>(std::count(setting.begin(), setting.end(), L',')) + 1;
    if (entries > kMaxServerEntries) {
        reading.Problem = L"ServerAddress holds " + std::to_wstring(entries) +
                          L" entries; at most " + std::to_wstring(kMaxServerEntries) +
                          L" may be given";
        return reading;
    }
    std::wstring_view rest = setting;
    for (;;) {
        const std::size_t comma = rest.find(L',');
        ServerEntry entry;
        const std::wstring problem = ReadEntry(TrimBlanks(rest.substr(0, comma)), entry);
        if (!problem.empty()) {
            reading.Entries.clear();
            reading.Problem = L"ServerAddress entry \"" + entry.Text + L"\": " + problem;
            return reading;
        }
        reading.Entries.push_back(std::move(entry));
        if (comma == std::wstring_view::npos) {
            return reading;
        }
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace kestrin
