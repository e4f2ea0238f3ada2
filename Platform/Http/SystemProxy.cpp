#include "Platform/Http/SystemProxy.h"

#include <algorithm>
#include <vector>

#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

wchar_t Lower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

std::wstring LowerAscii(std::wstring_view text) {
    std::wstring lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    return lower;
}

std::vector<std::wstring_view> Split(std::wstring_view text, std::wstring_view separators) {
    std::vector<std::wstring_view> parts;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of(separators);
        if (end != 0) {
            parts.push_back(text.substr(0, end));
        }
        if (end == std::wstring_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return parts;
}

// "*" matches any run of characters, everything else itself.
bool Matches(std::wstring_view pattern, std::wstring_view text) {
    if (pattern.empty()) {
        return text.empty();
    }
    if (pattern.front() == L'*') {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (Matches(pattern.substr(1), text.substr(skip))) {
                return true;
            }
        }
        return false;
    }
    return !text.empty() && pattern.front() == text.front() &&
           Matches(pattern.substr(1), text.substr(1));
}

std::optional<HttpProxyAddress> ProxyOf(std::wstring_view entry) {
    if (const std::size_t scheme = entry.find(L"://"); scheme != std::wstring_view::npos) {
        entry.remove_prefix(scheme + 3);
    }
    while (!entry.empty() && entry.back() == L'/') {
        entry.remove_suffix(1);
    }
    if (entry.empty() ||
        !std::all_of(entry.begin(), entry.end(), [](wchar_t c) { return c > L' ' && c < 0x7F; })) {
        return std::nullopt;
    }
    // Read as a URL's authority, so that the host follows the same rules; 80 when no port.
    const HttpsUrlReading url =
        ReadHttpsUrl("https://" + std::string(entry.begin(), entry.end()) + "/");
    if (!url.Url) {
        return std::nullopt;
    }
    const std::size_t colon = entry.rfind(L':');
    const bool hasPort =
        colon != std::wstring_view::npos && entry.find(L']', colon) == std::wstring_view::npos;
    return HttpProxyAddress{url.Url->Host, url.Url->HostIsIpv6,
                            hasPort ? url.Url->Port : std::uint16_t{80}};
}

}  // namespace

std::vector<HttpProxyAddress> HttpsProxiesFromList(std::wstring_view list) {
    std::vector<HttpProxyAddress> proxies;
    for (const std::wstring_view entry : Split(list, L"; \t\r\n")) {
        if (proxies.size() == kMaxProxiesTried) {
            break;
        }
        const std::size_t equals = entry.find(L'=');
        if (equals != std::wstring_view::npos && LowerAscii(entry.substr(0, equals)) != L"https") {
            continue;
        }
        std::optional<HttpProxyAddress> proxy =
            ProxyOf(equals == std::wstring_view::npos ? entry : entry.substr(equals + 1));
        // One proxy written twice is one try (names compared without case, as the name
        // system does).
        const auto same = [&proxy](const HttpProxyAddress& other) {
            return LowerAscii(Utf8ToWide(other.Text())) == LowerAscii(Utf8ToWide(proxy->Text()));
        };
        if (proxy && std::find_if(proxies.begin(), proxies.end(), same) == proxies.end()) {
            proxies.push_back(std::move(*proxy));
        }
    }
    return proxies;
}

std::optional<HttpProxyAddress> HttpsProxyFromList(std::wstring_view list) {
    std::vector<HttpProxyAddress> proxies = HttpsProxiesFromList(list);
    if (proxies.empty()) {
        return std::nullopt;
    }
    return std::move(proxies.front());
}

bool ProxyBypassed(std::wstring_view bypassList, const HttpsUrl& url) {
    const std::wstring host(url.Host.begin(), url.Host.end());
    for (const std::wstring_view entry : Split(bypassList, L";, \t\r\n")) {
        const std::wstring pattern = LowerAscii(entry);
        if (pattern == L"<local>") {
            if (host.find(L'.') == std::wstring::npos && !url.HostIsIpv6) {
                return true;
            }
            continue;
        }
        if (Matches(pattern, host)) {
            return true;
        }
    }
    return false;
}

const wchar_t* ProxySourceText(ProxySource source) noexcept {
    switch (source) {
        case ProxySource::Direct:
            return L"direct";
        case ProxySource::UserSettings:
            return L"the user's settings";
        case ProxySource::Detection:
            return L"detection";
        case ProxySource::Script:
            return L"a configuration script";
    }
    return L"direct";
}

}  // namespace kestrin
