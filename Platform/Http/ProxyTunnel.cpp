#include "Platform/Http/ProxyTunnel.h"

#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpStream.h"
#include "StrLib/StrLib.h"

namespace kestrin {

std::string HttpProxyAddress::Text() const {
    return (HostIsIpv6 ? "[" + Host + "]" : Host) + ':' + std::to_string(Port);
}

void OpenTunnel(Transport& proxy, std::string_view authority, std::string_view proxyName,
                Deadline deadline) {
    const std::string target(authority);
    proxy.SendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                      "\r\nUser-Agent: Kestrin-Update\r\nProxy-Connection: keep-alive\r\n\r\n",
                  deadline);
    HttpReceiver receiver(proxy);
    HttpHead head;
    try {
        head = receiver.ReadHead(deadline);
    } catch (const HttpError& error) {
        throw HttpError(L"The proxy " + Utf8ToWide(std::string(proxyName)) +
                            L" gave no usable answer to the tunnel: " + error.Message(),
                        HttpFailureKind::Connect);
    }
    const std::wstring who = L"The proxy " + Utf8ToWide(std::string(proxyName));
    if (head.Status == 407) {
        throw HttpError(who + L" asks for authentication (407)", HttpFailureKind::Connect,
                        head.Status);
    }
    if (head.Status < 200 || head.Status > 299) {
        throw HttpError(who + L" refused the tunnel to " + Utf8ToWide(target) + L" (" +
                            std::to_wstring(head.Status) + L")",
                        HttpFailureKind::Connect, head.Status);
    }
    // Bytes after the proxy's answer did not come from the server through TLS, and would be
    // taken for the start of its handshake.
    if (!receiver.Pending().empty()) {
        throw HttpError(who + L" sent bytes after opening the tunnel", HttpFailureKind::Connect,
                        head.Status);
    }
}

}  // namespace kestrin
