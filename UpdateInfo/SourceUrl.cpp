#include "UpdateInfo/SourceUrl.h"

#include <algorithm>

#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

std::wstring_view TrimBlanks(std::wstring_view text) {
    while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool IsAscii(std::wstring_view text) {
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c > 0 && c < 0x80; });
}

std::string Narrow(std::wstring_view text) {
    return {text.begin(), text.end()};  // ASCII, checked by the caller
}

}  // namespace

bool IsUrlEntry(std::wstring_view entry) noexcept {
    return entry.find(L"://") != std::wstring_view::npos;
}

SourceUrlReading ReadSourceUrl(std::wstring_view entry) {
    SourceUrlReading reading;
    if (!IsAscii(entry)) {
        reading.Problem = UrlProblemText(UrlProblem::BadCharacter);
        return reading;
    }
    const std::string text = Narrow(entry);
    HttpsUrlReading url = ReadHttpsUrl(text);
    if (!url.Url) {
        reading.Problem = UrlProblemText(url.Problem);
        return reading;
    }
    if (text.find_first_of("?#") != std::string::npos) {
        reading.Problem = L"a folder's URL has no query or fragment (\"?\", \"#\")";
        return reading;
    }
    if (!url.Url->Target.ends_with('/')) {
        url.Url->Target += '/';
    }
    reading.Folder = std::move(url.Url);
    return reading;
}

ServerProxyReading ReadServerProxy(std::wstring_view setting) {
    ServerProxyReading reading;
    const std::wstring_view text = TrimBlanks(setting);
    if (text.empty()) {
        return reading;
    }
    std::wstring lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; });
    if (lower == L"none") {
        reading.Choice = ProxyChoice::None;
        return reading;
    }
    constexpr const wchar_t* kForm =
        L"ServerProxy is neither empty (the system's proxy), \"none\" nor HOST:PORT";
    if (!IsAscii(text) || IsUrlEntry(text) || text.find(L'@') != std::wstring_view::npos ||
        text.find(L'/') != std::wstring_view::npos) {
        reading.Problem = kForm;
        return reading;
    }
    // HOST:PORT is read as the authority of a URL would be, so the host follows the same rules.
    const HttpsUrlReading url = ReadHttpsUrl("https://" + Narrow(text) + "/");
    const std::size_t colon = text.rfind(L':');
    const bool hasPort =
        colon != std::wstring_view::npos && text.find(L']', colon) == std::wstring_view::npos;
    if (!url.Url || !hasPort) {
        reading.Problem = std::wstring(kForm) + L": " +
                          (hasPort ? UrlProblemText(url.Problem) : L"the port is missing");
        return reading;
    }
    reading.Choice = ProxyChoice::Named;
    reading.Proxy = HttpProxyAddress{url.Url->Host, url.Url->HostIsIpv6, url.Url->Port};
    return reading;
}

}  // namespace kestrin
