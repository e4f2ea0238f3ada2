#pragma once

// A client of HTTP/1.1 over TLS for fetching one file: one GET per connection, redirects
// followed within bounds, the server judged by the one judge of certificates before any byte of
// a request, optionally through a web proxy's tunnel.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/File/FileIdentity.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpUrl.h"
#include "Platform/Http/ProxyTunnel.h"
#include "Platform/Net/Resolve.h"
#include "Platform/Tls/Tls.h"
#include "Platform/Transfer/BoundedCopy.h"

namespace kestrin {

// Redirects followed at most, and the longest Retry-After honoured (a longer one is cut to it).
inline constexpr int kMaxHttpRedirects = 5;
inline constexpr std::uint64_t kMaxRetryAfterSeconds = 60;
// Addresses of one name tried at most, one after the other.
inline constexpr std::size_t kMaxHttpAddressesPerName = 4;

// One request as it went: for the deployers' check and the run record. Nothing secret.
struct HttpHop {
    std::string Url;    // the URL asked for (HttpsUrl::Text)
    std::string Proxy;  // the proxy that carried it, "host:port"; empty: direct
    int Status = 0;     // the server's status; 0 when none came
    TlsPeer Tls;        // what the handshake learnt, also when the server was refused
};

// Fetches one https URL into a file. Not thread-safe; one caller drives it. The password is held
// in ordinary memory while the caller keeps it in Password; it is sent only as Basic
// authentication inside TLS, to the host of Url alone, once its certificate is accepted, and is
// never part of a message.
class HttpClient {
  public:
    // Settings, assigned before Fetch.
    HttpsUrl Url;
    std::wstring User;      // Basic authentication when not empty; may hold no ":"
    std::wstring Password;  // see above
    std::wstring KeyPins;   // the server key pins; when set they replace the chain and the name
    std::optional<HttpProxyAddress> Proxy;  // none: a direct connection
    // Answers the proxy's 407 (LogonAuthenticator for the real run); null: a 407 is a refusal.
    ProxyAuthenticator* ProxyLogon = nullptr;
    int Timeout = 15000;  // ms: each look-up, connection, handshake, send and wait for data
    // The size and pace of the body (MaxBytes, MinRate); its waits are Timeout and its end
    // MaxTransferMs after the Fetch began.
    CopyBounds Bounds;
    int MaxTransferMs = kMaxTransferMs;  // the whole Fetch, redirects included
    // How a host name is looked up (the server's without a proxy, the proxy's with one); empty:
    // the system's. Always bounded by Timeout.
    HostLookUp LookUp;
    // When set, every look-up goes through these instead of LookUp, bounded by what they have
    // left as well as by Timeout: the caller's look-ups share one bound with this client's.
    SharedLookUps* LookUps = nullptr;
    // The address of Url's host to connect to (the caller's choice among its addresses), also
    // after a redirect to that host; none: the host is looked up. Not used through a proxy.
    std::optional<IpAddress> Address;
    CopyProgress Progress;
    // The caller's stop: once asked for, every wait on the network (each look-up, connection, the
    // proxy's answer, the handshake, each wait for data) ends within kStopCheckMs, and Fetch
    // raises HttpError with HttpFailureKind::Stopped (a stop during the body's copy fails it as
    // a cut transfer, Fetch). Never asked for: the time-outs alone.
    std::stop_token Stop;

    // Replaces whatever stands at `localPath` with a new empty file of our own, then asks for Url
    // and follows redirects (301, 302, 303, 307, 308; at most kMaxHttpRedirects, to https only,
    // each a new connection judged like the first) until a reply of 200 whose body goes into the
    // file within Bounds. Raises HttpError: Connect (no connection, a refused tunnel or
    // certificate, 401 or 403), Busy (503, 429, with Retry-After bounded by
    // kMaxRetryAfterSeconds), Fetch (any other status, a redirect that cannot be followed, a
    // malformed reply, a body cut off or unlike its announced size), Request (settings that
    // cannot be sent, a local file that cannot be made), Stopped (see Stop). The file then
    // stays, empty or holding what arrived.
    void Fetch(const std::filesystem::path& localPath);

    // Each request of the last Fetch in order, the one that failed included.
    [[nodiscard]] const std::vector<HttpHop>& Hops() const noexcept { return hops_; }

    // The identity of the file the last Fetch wrote; none after a failure.
    [[nodiscard]] const std::optional<FileFacts>& WrittenFile() const noexcept {
        return writtenFile_;
    }

  private:
    std::vector<HttpHop> hops_;
    std::optional<FileFacts> writtenFile_;
};

// "Basic " and the base64 of "user:password" in UTF-8 (RFC 7617).
[[nodiscard]] std::string BasicCredentials(const std::wstring& user, const std::wstring& password);

}  // namespace kestrin
