#pragma once

// A tunnel through a web proxy (CONNECT, RFC 9110 section 9.3.6), kept apart from the request
// that then runs inside it: once the proxy agrees, the stream is the server's, and TLS is set up
// over it as over a direct connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Net/Transport.h"

namespace kestrin {

// A proxy's address as the settings name it: a host name or an IP address literal (an IPv6 one
// without brackets), and a port.
struct HttpProxyAddress {
    std::string Host;
    bool HostIsIpv6 = false;
    std::uint16_t Port = 0;

    // "host:port", "[v6]:port".
    [[nodiscard]] std::string Text() const;
};

// Answers a proxy that asks for authentication (407) with the user's own logon, one exchange of
// tokens on one connection (Negotiate, NTLM). Never with a password of the settings.
class ProxyAuthenticator {
  public:
    virtual ~ProxyAuthenticator() = default;
    // The schemes it answers, the preferred first ("Negotiate", "NTLM").
    [[nodiscard]] virtual std::vector<std::string> Schemes() const = 0;
    // The next token for `scheme` (base64, as it goes after the scheme's name) given the proxy's
    // `challenge` (base64; empty for the first), or none when it has nothing to answer. Raises
    // nothing but std::bad_alloc.
    [[nodiscard]] virtual std::optional<std::string> Respond(std::string_view scheme,
                                                             std::string_view challenge) = 0;

  protected:
    ProxyAuthenticator() = default;
    ProxyAuthenticator(const ProxyAuthenticator&) = default;
    ProxyAuthenticator& operator=(const ProxyAuthenticator&) = default;
};

// The rounds of an authentication exchange on one connection, at most.
inline constexpr int kMaxProxyAuthRounds = 3;

// Asks the proxy at the other end of `proxy` for a tunnel to `authority` ("host:port"; the
// proxy looks the name up), within `deadline`. Returns once the proxy answers 2xx with nothing
// after its reply's head; the stream then carries the server's bytes. A 407 is answered through
// `authenticator` (when given) with the first scheme the proxy offers that it knows, on the same
// connection, the refusal's body read first. Raises HttpError (Connect, with the proxy's status)
// when the proxy refuses, asks for authentication that cannot be given or refuses it, or answers
// anything else, naming `proxyName` and its status; SocketError when the stream fails.
void OpenTunnel(Transport& proxy, std::string_view authority, std::string_view proxyName,
                Deadline deadline, ProxyAuthenticator* authenticator = nullptr);

// The authenticator of the user's Windows logon (the system's security support provider,
// secur32 from the system folder) for a proxy on `proxyHost`; null where there is none (natively,
// or when the system's library cannot be had).
[[nodiscard]] std::unique_ptr<ProxyAuthenticator> LogonAuthenticator(const std::string& proxyHost);

}  // namespace kestrin
