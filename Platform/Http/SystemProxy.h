#pragma once

// The system's web proxy for a URL, as Windows' own programs find it: the current user's
// Internet settings (a fixed proxy with its bypass list, automatic detection, a configuration
// script), read through WinHTTP's functions. Natively there is no such thing: the proxy comes
// from the setting alone.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Http/HttpUrl.h"
#include "Platform/Http/ProxyTunnel.h"

namespace kestrin {

// Where the proxy in force came from.
enum class ProxySource {
    Direct,        // none: the user's settings name no proxy for the URL (or it is bypassed)
    UserSettings,  // the fixed proxy of the user's Internet settings
    Detection,     // automatic detection (WPAD) found a script that named it
    Script,        // the configuration script the user's settings name
};

struct SystemProxy {
    ProxySource Source = ProxySource::Direct;
    std::optional<HttpProxyAddress> Proxy;  // none for Direct
    // The further proxies the list names for https (a script's "PROXY a; PROXY b"), in its
    // order: each is tried when the one before cannot be reached or refuses the tunnel, as
    // WinHTTP itself fails over. At most kMaxProxiesTried with Proxy.
    std::vector<HttpProxyAddress> Fallbacks;
    // When direct: which of the user's settings said so (Direct when there were none to read),
    // and whether it was because the URL's host is on their bypass list. A deployer who expected
    // the proxy needs to know which setting to look at.
    ProxySource DirectFrom = ProxySource::Direct;
    bool Bypassed = false;
    // Where the user's settings could not be read, or detection or the script failed and the
    // fixed settings were used instead: for people, beginning in lower case, empty when nothing
    // failed.
    std::wstring Note;
};

// The system's proxy for `url` for the current user. Windows:
// WinHttpGetIEProxyConfigForCurrentUser, then, where the settings ask for detection or a script,
// WinHttpGetProxyForUrl (each of its waits bounded by `timeoutMs`, and ended at once by `stop`);
// a failure there, or the stop, falls back to the fixed proxy. winhttp.dll comes from the system
// folder only. Elsewhere: Direct. Never raises but std::bad_alloc.
[[nodiscard]] SystemProxy FindSystemProxy(const HttpsUrl& url, int timeoutMs,
                                          const std::stop_token& stop = {});

// The proxy for https of a WinHTTP proxy list ("host:port", "https=host:port;http=h:p",
// "http://host:port", entries separated by ";" or blanks): the first entry for https or for
// every scheme, its port 80 when none is written (WinHTTP's default). None when the list names
// none or only malformed entries.
[[nodiscard]] std::optional<HttpProxyAddress> HttpsProxyFromList(std::wstring_view list);

// The proxies of one list tried at most, the first and its fallbacks.
inline constexpr std::size_t kMaxProxiesTried = 4;

// Every proxy for https of such a list, in its order, each once, at most kMaxProxiesTried:
// HttpsProxyFromList's first, then the fallbacks.
[[nodiscard]] std::vector<HttpProxyAddress> HttpsProxiesFromList(std::wstring_view list);

// Whether `url`'s host is on a bypass list ("<local>" for names without a dot, names and
// patterns with "*", separated by ";", "," or blanks; case does not count).
[[nodiscard]] bool ProxyBypassed(std::wstring_view bypassList, const HttpsUrl& url);

// "the user's settings", "detection", "a configuration script", "direct": for people.
[[nodiscard]] const wchar_t* ProxySourceText(ProxySource source) noexcept;

}  // namespace kestrin
