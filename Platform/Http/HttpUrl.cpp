#include "Platform/Http/HttpUrl.h"

#include <algorithm>

#include "Platform/Net/Socket.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// What may stand in a URL's path and query as written: RFC 3986's unreserved and reserved
// characters and "%". Blanks, controls, "\", quotes and anything beyond ASCII may not.
bool IsUrlChar(char c) {
    if (IsAlnum(c)) {
        return true;
    }
    return c != '\0' &&
           std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool IsHostName(std::string_view name) {
    if (name.ends_with('.')) {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > kMaxNameLength) {
        return false;
    }
    bool lastAllDigits = false;
    for (;;) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' ||
            label.back() == '-' || !std::all_of(label.begin(), label.end(), [](char c) {
                return IsAlnum(c) || c == '-';
            })) {
            return false;
        }
        lastAllDigits =
            std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (dot == std::string_view::npos) {
            break;
        }
        name.remove_prefix(dot + 1);
    }
    // A last label of digits alone is a malformed IPv4 address, never a name.
    return !lastAllDigits;
}

HttpsUrlReading Problem(UrlProblem problem) {
    return {std::nullopt, problem};
}

// Reads "host[:port]" into `url`.
UrlProblem ReadAuthority(std::string_view authority, HttpsUrl& url) {
    if (authority.find('@') != std::string_view::npos) {
        return UrlProblem::Credentials;
    }
    std::string_view port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return UrlProblem::NoHost;
        }
        const std::string_view literal = authority.substr(1, close - 1);
        const auto v6 = ParseIpv6(Utf8ToWide(std::string(literal)));
        if (!v6) {
            return UrlProblem::NoHost;
        }
        url.Host = FormatIp(IpAddress::V6(*v6));
        url.HostIsIpv6 = true;
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return UrlProblem::NoHost;
            }
            port = rest.substr(1);
            if (port.empty()) {
                return UrlProblem::BadPort;
            }
        }
    } else {
        const std::size_t colon = authority.find(':');
        std::string host(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) {
                return UrlProblem::BadPort;
            }
        }
        std::transform(host.begin(), host.end(), host.begin(), Lower);
        if (!ParseIpv4(Utf8ToWide(host)) && !IsHostName(host)) {
            return UrlProblem::NoHost;
        }
        if (host.ends_with('.')) {
            host.pop_back();
        }
        url.Host = std::move(host);
    }
    if (!port.empty()) {
        if (port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return UrlProblem::BadPort;
        }
        const int value = std::stoi(std::string(port));
        if (value < 1 || value > 65535) {
            return UrlProblem::BadPort;
        }
        url.Port = static_cast<std::uint16_t>(value);
    }
    return UrlProblem::None;
}

bool StartsWithScheme(std::string_view text, std::string_view scheme) {
    return text.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), text.begin(),
                                                      [](char a, char b) { return a == Lower(b); });
}

// The target of a path and query as written, without a fragment; "/" when empty.
std::string TargetOf(std::string_view rest) {
    rest = rest.substr(0, rest.find('#'));
    return rest.empty() ? std::string("/") : std::string(rest);
}

}  // namespace

std::string HttpsUrl::Authority() const {
    std::string text = HostIsIpv6 ? "[" + Host + "]" : Host;
    if (Port != 443) {
        text += ':' + std::to_string(Port);
    }
    return text;
}

std::string HttpsUrl::TunnelAuthority() const {
    return (HostIsIpv6 ? "[" + Host + "]" : Host) + ':' + std::to_string(Port);
}

std::string HttpsUrl::Text() const {
    return "https://" + Authority() + Target;
}

HttpsUrlReading ReadHttpsUrl(std::string_view text) {
    if (!std::all_of(text.begin(), text.end(), IsUrlChar)) {
        return Problem(UrlProblem::BadCharacter);
    }
    if (StartsWithScheme(text, "http://")) {
        return Problem(UrlProblem::PlainHttp);
    }
    if (!StartsWithScheme(text, "https://")) {
        return Problem(UrlProblem::NotHttps);
    }
    text.remove_prefix(8);
    const std::size_t end = text.find_first_of("/?#");
    HttpsUrl url;
    // User information is looked for in the whole authority, before the path starts.
    const UrlProblem problem = ReadAuthority(text.substr(0, end), url);
    if (problem != UrlProblem::None) {
        return Problem(problem);
    }
    if (end != std::string_view::npos) {
        std::string target = TargetOf(text.substr(end));
        if (target.front() != '/') {
            target.insert(target.begin(), '/');
        }
        url.Target = std::move(target);
    }
    return {std::move(url), UrlProblem::None};
}

HttpsUrlReading ResolveLocation(const HttpsUrl& base, std::string_view location) {
    if (!std::all_of(location.begin(), location.end(), IsUrlChar)) {
        return Problem(UrlProblem::BadCharacter);
    }
    if (location.starts_with("//")) {
        return ReadHttpsUrl("https:" + std::string(location));
    }
    const std::size_t schemeEnd = location.find(':');
    const std::size_t pathStart = location.find_first_of("/?#");
    if (schemeEnd != std::string_view::npos &&
        (pathStart == std::string_view::npos || schemeEnd < pathStart)) {
        return ReadHttpsUrl(location);
    }
    if (location.empty()) {
        return Problem(UrlProblem::NoHost);
    }
    HttpsUrl url = base;
    if (location.front() == '/') {
        url.Target = TargetOf(location);
    } else {
        const std::string_view path =
            std::string_view(base.Target).substr(0, base.Target.find('?'));
        url.Target = std::string(path.substr(0, path.rfind('/') + 1)) + TargetOf(location);
    }
    return {std::move(url), UrlProblem::None};
}

const wchar_t* UrlProblemText(UrlProblem problem) noexcept {
    switch (problem) {
        case UrlProblem::None:
            return L"a well-formed https URL";
        case UrlProblem::PlainHttp:
            return L"http:// is not secured: write https://";
        case UrlProblem::NotHttps:
            return L"not an https:// URL";
        case UrlProblem::Credentials:
            return L"a URL may not hold a user or password: set ServerUser and ServerPassword";
        case UrlProblem::NoHost:
            return L"no host name, IPv4 address or IPv6 address in brackets after https://";
        case UrlProblem::BadPort:
            return L"the port is not a number from 1 to 65535";
        case UrlProblem::BadCharacter:
            return L"a character that a URL cannot hold (a blank, a control character, "
                   L"a backslash or a character beyond ASCII)";
    }
    return L"not an https:// URL";
}

}  // namespace kestrin
