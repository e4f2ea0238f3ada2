#include "Platform/Http/ProxyTunnel.h"

#include <algorithm>
#include <array>

#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpStream.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

// What a proxy's 407 body may hold at most: it is read and dropped.
constexpr std::uint64_t kMaxRefusalBody = 64 * 1024;

bool SameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

// The challenge of `scheme` among a 407's Proxy-Authenticate fields: the text after its name
// (empty when it has none); none when the proxy does not offer the scheme.
std::optional<std::string> ChallengeOf(const HttpHead& head, std::string_view scheme) {
    for (const std::string& field : head.ProxyAuthenticate) {
        const std::string_view value = field;
        const std::size_t blank = value.find(' ');
        if (SameWord(value.substr(0, blank), scheme)) {
            if (blank == std::string_view::npos) {
                return std::string();
            }
            std::string_view token = value.substr(blank + 1);
            while (!token.empty() && token.front() == ' ') {
                token.remove_prefix(1);
            }
            return std::string(token);
        }
    }
    return std::nullopt;
}

// Reads and drops a refusal's body so the connection can carry the next round; false when its
// end cannot be known without the proxy closing the connection.
bool DropBody(HttpReceiver& receiver, const HttpHead& head, Deadline deadline) {
    if (head.ConnectionClose || (!head.Chunked && !head.ContentLength) ||
        head.ContentLength.value_or(0) > kMaxRefusalBody) {
        return false;
    }
    HttpBody body(receiver, head, 0, true);
    std::array<char, 4096> buffer{};
    std::uint64_t total = 0;
    while (const std::size_t got = body.Receive(buffer.data(), buffer.size(), deadline)) {
        total += got;
        if (total > kMaxRefusalBody) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string HttpProxyAddress::Text() const {
    return (HostIsIpv6 ? "[" + Host + "]" : Host) + ':' + std::to_string(Port);
}

void OpenTunnel(Transport& proxy, std::string_view authority, std::string_view proxyName,
                Deadline deadline, ProxyAuthenticator* authenticator) {
    const std::string target(authority);
    const std::wstring who = L"The proxy " + Utf8ToWide(std::string(proxyName));
    HttpReceiver receiver(proxy);
    std::string credentials;  // the Proxy-Authorization field of the next round
    std::string scheme;       // the scheme chosen at the first 407
    for (int round = 0;; ++round) {
        proxy.SendAll("CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                          "\r\nUser-Agent: Kestrin-Update\r\nProxy-Connection: keep-alive\r\n" +
                          credentials + "\r\n",
                      deadline);
        HttpHead head;
        try {
            head = receiver.ReadHead(deadline);
        } catch (const HttpError& error) {
            throw HttpError(who + L" gave no usable answer to the tunnel: " + error.Message(),
                            HttpFailureKind::Connect);
        }
        if (head.Status >= 200 && head.Status <= 299) {
            // Bytes after the proxy's answer did not come from the server through TLS, and
            // would be taken for the start of its handshake.
            if (!receiver.Pending().empty()) {
                throw HttpError(who + L" sent bytes after opening the tunnel",
                                HttpFailureKind::Connect, head.Status);
            }
            return;
        }
        if (head.Status != 407) {
            throw HttpError(who + L" refused the tunnel to " + Utf8ToWide(target) + L" (" +
                                std::to_wstring(head.Status) + L")",
                            HttpFailureKind::Connect, head.Status);
        }
        const std::wstring asks = who + L" asks for authentication (407)";
        if (authenticator == nullptr || round == kMaxProxyAuthRounds) {
            throw HttpError(asks, HttpFailureKind::Connect, head.Status);
        }
        std::optional<std::string> challenge;
        if (scheme.empty()) {
            for (const std::string& known : authenticator->Schemes()) {
                if ((challenge = ChallengeOf(head, known))) {
                    scheme = known;
                    break;
                }
            }
        } else {
            challenge = ChallengeOf(head, scheme);
        }
        // A later round without the scheme's challenge is the proxy refusing the logon.
        if (!challenge || (round > 0 && challenge->empty())) {
            throw HttpError(
                asks + L", and " +
                    (scheme.empty() ? std::wstring(L"offers no scheme of the logon")
                                    : L"refused the logon (" + Utf8ToWide(scheme) + L")"),
                HttpFailureKind::Connect, head.Status);
        }
        const std::optional<std::string> token = authenticator->Respond(scheme, *challenge);
        if (!token) {
            throw HttpError(asks + L", and the logon has no answer (" + Utf8ToWide(scheme) + L")",
                            HttpFailureKind::Connect, head.Status);
        }
        if (!DropBody(receiver, head, deadline)) {
            // The exchange belongs to one connection, which this proxy ends after its refusal.
            throw HttpError(asks + L" and ends the connection that the logon would need",
                            HttpFailureKind::Connect, head.Status);
        }
        credentials = "Proxy-Authorization: " + scheme + " " + *token + "\r\n";
    }
}

}  // namespace kestrin
