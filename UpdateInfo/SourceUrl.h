#pragma once

// The ServerAddress entries that name a folder on a web server, and the ServerProxy setting:
// read as the settings check and the run read them, without touching the network.
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Http/HttpUrl.h"
#include "Platform/Http/ProxyTunnel.h"

namespace kestrin {

// Whether a ServerAddress entry is written as a URL (a scheme and "://"): it is then read by
// ReadSourceUrl and nothing else.
[[nodiscard]] bool IsUrlEntry(std::wstring_view entry) noexcept;

// A URL entry as read: the folder's URL, or what is wrong with it.
struct SourceUrlReading {
    std::optional<HttpsUrl> Folder;  // its Target ends in "/"
    std::wstring Problem;            // empty when well formed; never holds the entry's text
};

// Reads `https://HOST[:PORT]/PATH/`: the host a name, an IPv4 address or an IPv6 address in
// brackets, a missing final "/" added. A settings problem: "http://" (the file would travel in
// clear), another scheme, a user or password in the URL (credentials come from ServerUser and
// ServerPassword), a query or fragment (the entry names a folder), and whatever ReadHttpsUrl
// refuses. Never raises but std::bad_alloc.
[[nodiscard]] SourceUrlReading ReadSourceUrl(std::wstring_view entry);

// Where the ServerProxy setting says web sources go.
enum class ProxyChoice {
    System,  // empty: the system's proxy for the current user
    None,    // "none": direct
    Named,   // "HOST:PORT"
};

struct ServerProxyReading {
    ProxyChoice Choice = ProxyChoice::System;
    HttpProxyAddress Proxy;  // for Named
    std::wstring Problem;    // empty when well formed
};

// Reads ServerProxy, blanks around it ignored: empty, "none" (any case), or HOST:PORT with HOST
// a host name, an IPv4 address or an IPv6 address in brackets and PORT 1..65535. Anything else
// (a URL, a missing port, user information) is a settings problem. Never raises but
// std::bad_alloc.
[[nodiscard]] ServerProxyReading ReadServerProxy(std::wstring_view setting);

}  // namespace kestrin
