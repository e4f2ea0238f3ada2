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
#include "UpdateInfo/Settings.h"

namespace kestrin {

// The proxy a web folder goes through, and where that came from.
struct ProxyInForce {
    std::optional<HttpProxyAddress> Proxy;  // none: direct
    std::wstring From;  // "the setting", "none in the setting", or ProxySourceText of the system's
    std::wstring Note;  // why the system's detection or script was not used; empty when it was
};

// ServerProxy for `url`: "none" direct, HOST:PORT that proxy, empty the system's
// (FindSystemProxy within `timeoutMs`, ended by `stop`). A malformed setting goes direct (the
// settings check names it).
[[nodiscard]] ProxyInForce ChooseProxy(const std::wstring& serverProxy, const HttpsUrl& url,
                                       int timeoutMs, const std::stop_token& stop = {});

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
