#pragma once

// One web folder of ServerAddress, fetched as the walk will drive it: the proxy chosen as the
// settings say, the server's pins and credentials, and the outcome sorted for the walk's rules and
// wording.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/File/FileIdentity.h"
#include "Platform/Http/HttpClient.h"
#include "Platform/Http/SystemProxy.h"
#include "UpdateInfo/Settings.h"

namespace kestrin {

// The proxy a web folder goes through, and where that came from.
struct ProxyInForce {
    std::optional<HttpProxyAddress> Proxy;  // none: direct
    // The system's further proxies for the URL, tried in turn after Proxy (SystemProxy's).
    std::vector<HttpProxyAddress> Fallbacks;
    // "the setting", "none in the setting", or ProxySourceText of the system's (of the settings
    // that said to go direct, when direct)
    std::wstring From;
    // ServerProxy decided (HOST:PORT or none); otherwise the system did, as `Decided` and
    // `Bypassed` say (SystemProxy's Source, or DirectFrom when direct).
    bool BySetting = false;
    ProxySource Decided = ProxySource::Direct;
    bool Bypassed = false;
    std::wstring Note;  // why the user's settings, detection or script were not used; empty when
                        // they were
};

// What ServerProxy alone decides: "none" (or a malformed value) direct, HOST:PORT that proxy; no
// value when it is empty, which leaves it to the system's proxy for each URL.
[[nodiscard]] std::optional<ProxyInForce> ProxyOfTheSetting(const std::wstring& serverProxy);

// ServerProxy for `url`: "none" direct, HOST:PORT that proxy, empty the system's
// (FindSystemProxy within `timeoutMs`, ended by `stop`). A malformed setting goes direct (the
// settings check names it).
[[nodiscard]] ProxyInForce ChooseProxy(const std::wstring& serverProxy, const HttpsUrl& url,
                                       int timeoutMs, const std::stop_token& stop = {});

// The proxy chosen for one web folder of ServerAddress, the entry as written.
struct WebFolderProxy {
    std::wstring Entry;
    ProxyInForce Proxy;
};

// ChooseProxy for the file `remoteName` in each web folder of ServerAddress, once per entry as
// written, in their order; FTP entries get none (they never go through a proxy), nor does a
// malformed ServerAddress. The system's look-ups (ServerProxy empty) of all entries together
// within `timeoutMs`: an entry whose turn comes after that, or after `stop`, gets none.
[[nodiscard]] std::vector<WebFolderProxy> ChooseWebProxies(const Settings& settings,
                                                           const std::wstring& remoteName,
                                                           int timeoutMs,
                                                           const std::stop_token& stop = {});

// The proxy chosen for `entry` among `chosen`; null when none was.
[[nodiscard]] const ProxyInForce* ProxyChosenFor(const std::vector<WebFolderProxy>& chosen,
                                                 const std::wstring& entry) noexcept;

// How a web folder's try ended, in the walk's terms.
enum class WebStage {
    NotConnected,  // no connection, the proxy or TLS refused, the credentials refused
    Busy,          // 503 or 429: RetryAfterSeconds says when to try again
    NotFetched,    // an error status (404 and the rest), a redirect not followed, a cut transfer
    Fetched,
    Stopped,  // the caller's stop ended a look-up, the connection, the tunnel or the handshake
};

struct WebFetchOutcome {
    WebStage Stage = WebStage::NotConnected;
    int Status = 0;  // the last HTTP status (the proxy's for a refused tunnel)
    std::uint64_t RetryAfterSeconds = 0;
    std::wstring Error;         // the client's message; empty when fetched
    std::vector<HttpHop> Hops;  // every URL asked for, with its proxy and status
    ProxyInForce Proxy;
    std::optional<FileFacts> Written;  // when fetched
};

struct WebFetchOptions {
    HostLookUp LookUp;  // empty: the system's
    int TimeoutMs = kServerTimeout;
    CopyProgress Progress;
    // The proxy already chosen for this folder; none: ChooseProxy at the fetch.
    std::optional<ProxyInForce> Proxy;
    // The caller's look-ups, whose bound this fetch's share (HttpClient::LookUps); null: each
    // look-up through LookUp within TimeoutMs.
    SharedLookUps* LookUps = nullptr;
    // The address of the folder's host to connect to (HttpClient::Address); none: looked up.
    std::optional<IpAddress> Address;
    std::stop_token Stop;  // ends every wait of the fetch (HttpClient::Stop)
};

// The URL of `remoteName` in `folder` (its characters beyond the unreserved ones escaped).
[[nodiscard]] HttpsUrl FileInFolder(const HttpsUrl& folder, const std::wstring& remoteName);

// Fetches `remoteName` from `folder` into `localPath`: ServerUser and ServerPassword as Basic
// authentication when ServerUser is set, ServerTlsKey as the server's pins, ServerProxy's proxy
// with the user's logon for a proxy that asks. Never raises but std::bad_alloc.
[[nodiscard]] WebFetchOutcome FetchFromWebFolder(const HttpsUrl& folder, const Settings& settings,
                                                 const std::wstring& remoteName,
                                                 const std::filesystem::path& localPath,
                                                 const WebFetchOptions& options = {});

}  // namespace kestrin
