#pragma once

// A tunnel through a web proxy (CONNECT, RFC 9110 section 9.3.6), kept apart from the request
// that then runs inside it: once the proxy agrees, the stream is the server's, and TLS is set up
// over it as over a direct connection.
#include <string>
#include <string_view>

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

// Asks the proxy at the other end of `proxy` for a tunnel to `authority` ("host:port"; the
// proxy looks the name up), within `deadline`. Returns once the proxy answers 2xx with nothing
// after its reply's head; the stream then carries the server's bytes. Raises HttpError
// (Connect, with the proxy's status) when the proxy refuses, asks for authentication (407) or
// answers anything else, naming `proxyName` and its answer; SocketError when the stream fails.
void OpenTunnel(Transport& proxy, std::string_view authority, std::string_view proxyName,
                Deadline deadline);

}  // namespace kestrin
