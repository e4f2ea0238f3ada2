#include "Platform/Http/HttpClient.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "Platform/File/File.h"
#include "Platform/Http/Base64.h"
#include "Platform/Http/HttpStream.h"
#include "Platform/Net/Socket.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

[[noreturn]] void Fail(std::wstring message, HttpFailureKind kind, int status = 0,
                       unsigned long osError = 0) {
    throw HttpError(std::move(message), kind, status, osError);
}

bool IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A request target as it may stand on the request line: no blank, control or non-ASCII byte
// that could end the line early or forge another.
bool TargetUsable(std::string_view target) {
    return !target.empty() && target.front() == '/' &&
           std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// Credentials go to the host the settings name, and to nowhere a redirect leads.
bool SameServer(const HttpsUrl& a, const HttpsUrl& b) {
    return a.Host == b.Host && a.Port == b.Port;
}

// A socket failure as the client reports it: as `kind`, unless the caller's stop ended the wait.
HttpFailureKind KindOf(const SocketError& error, HttpFailureKind kind) {
    return error.Stopped() ? HttpFailureKind::Stopped : kind;
}

std::vector<IpAddress> AddressesOf(const HttpClient& client, const std::string& host) {
    if (const auto literal = ParseIp(Utf8ToWide(host))) {
        return {*literal};
    }
    const Deadline deadline = DeadlineAfter(client.Timeout);
    if (client.LookUps != nullptr) {
        return client.LookUps->LookUp(host, deadline);
    }
    return LookUpHostWithin(client.LookUp ? client.LookUp : HostLookUp(LookUpHostNow), host,
                            deadline, client.Stop);
}

// A TCP connection to the first of `host`'s addresses that takes one (to `address` alone when
// given), each within the client's Timeout.
std::unique_ptr<Transport> ConnectTo(const HttpClient& client, const std::string& host,
                                     std::uint16_t port, const std::optional<IpAddress>& address,
                                     const std::wstring& what) {
    std::vector<IpAddress> addresses;
    if (address) {
        addresses.push_back(*address);
    } else {
        try {
            addresses = AddressesOf(client, host);
        } catch (const SocketError& error) {
            Fail(L"Looking up " + what + L" failed: " + error.Message(),
                 KindOf(error, HttpFailureKind::Connect), 0, error.OsError());
        }
    }
    if (addresses.size() > kMaxHttpAddressesPerName) {
        addresses.resize(kMaxHttpAddressesPerName);
    }
    std::wstring last;
    unsigned long lastCode = 0;
    for (const IpAddress& next : addresses) {
        try {
            return std::make_unique<TcpSocket>(TcpSocket::Connect(
                {next, port}, DeadlineAfter(client.Timeout), SocketUse::BulkReceive, client.Stop));
        } catch (const SocketError& error) {
            if (error.Stopped()) {
                Fail(L"Connecting to " + what + L" failed: " + error.Message(),
                     HttpFailureKind::Stopped, 0, error.OsError());
            }
            last = error.Message();
            lastCode = error.OsError();
        }
    }
    Fail(L"Connecting to " + what + L" failed: " + last, HttpFailureKind::Connect, 0, lastCode);
}

}  // namespace

std::string BasicCredentials(const std::wstring& user, const std::wstring& password) {
    return "Basic " + Base64Encode(WideToUtf8(user) + ':' + WideToUtf8(password));
}

void HttpClient::Fetch(const std::filesystem::path& localPath) {
    hops_.clear();
    writtenFile_.reset();
    if (User.find(L':') != std::wstring::npos) {
        Fail(L"The user name holds a \":\", which Basic authentication cannot carry",
             HttpFailureKind::Request);
    }
    if (!TlsKeyPinsWellFormed(KeyPins)) {
        Fail(L"The server key pin setting is malformed", HttpFailureKind::Request);
    }
    if (!TargetUsable(Url.Target) || Url.Host.empty()) {
        Fail(L"The URL cannot be asked for", HttpFailureKind::Request);
    }
    const Deadline end = DeadlineAfter(MaxTransferMs);
    NewFile file;
    try {
        file = NewFile::CreateFresh(localPath);
    } catch (const EInOutError& error) {
        Fail(L"Cannot create the local file: " + error.Message(), HttpFailureKind::Request, 0,
             error.ErrorCode());
    }
    const FileFacts written = file.Facts();

    HttpsUrl url = Url;
    for (int redirects = 0;; ++redirects) {
        hops_.push_back({url.Text(), Proxy ? Proxy->Text() : std::string(), 0, {}});
        HttpHop& hop = hops_.back();
        std::unique_ptr<TlsContext> tls;
        try {
            tls = std::make_unique<TlsContext>(TlsSettings{Utf8ToWide(url.Host), KeyPins});
        } catch (const SocketError& error) {
            Fail(L"TLS cannot be used: " + error.Message(), HttpFailureKind::Connect);
        }
        std::unique_ptr<Transport> stream;
        if (Proxy) {
            const std::wstring proxyName = Utf8ToWide(Proxy->Text());
            stream =
                ConnectTo(*this, Proxy->Host, Proxy->Port, std::nullopt, L"the proxy " + proxyName);
            try {
                OpenTunnel(*stream, url.TunnelAuthority(), Proxy->Text(), DeadlineAfter(Timeout),
                           ProxyLogon);
            } catch (const SocketError& error) {
                Fail(L"The proxy " + proxyName + L" failed: " + error.Message(),
                     KindOf(error, HttpFailureKind::Connect), 0, error.OsError());
            }
        } else {
            stream =
                ConnectTo(*this, url.Host, url.Port, url.Host == Url.Host ? Address : std::nullopt,
                          L"the server " + Utf8ToWide(url.Authority()));
        }
        // The one judge runs inside Secure, after the handshake and before anything is sent.
        try {
            stream = tls->Secure(std::move(stream), DeadlineAfter(Timeout), TlsLink::First);
        } catch (const SocketError& error) {
            hop.Tls = tls->FirstPeer();
            Fail(L"The secure connection failed: " + error.Message(),
                 KindOf(error, HttpFailureKind::Connect), 0, error.OsError());
        }
        hop.Tls = tls->FirstPeer();

        std::string request = "GET " + url.Target + " HTTP/1.1\r\nHost: " + url.Authority() +
                              "\r\nUser-Agent: Kestrin-Update\r\nAccept: */*\r\n"
                              "Accept-Encoding: identity\r\nConnection: close\r\n";
        if (!User.empty() && SameServer(url, Url)) {
            request += "Authorization: " + BasicCredentials(User, Password) + "\r\n";
        }
        request += "\r\n";
        HttpReceiver receiver(*stream);
        HttpHead head;
        try {
            stream->SendAll(request, std::min(DeadlineAfter(Timeout), end));
            head = receiver.ReadHead(std::min(DeadlineAfter(Timeout), end));
        } catch (const SocketError& error) {
            Fail(L"The request failed: " + error.Message(), KindOf(error, HttpFailureKind::Fetch),
                 0, error.OsError());
        }
        hop.Status = head.Status;
        const std::wstring status = std::to_wstring(head.Status);

        if (head.Status == 200) {
            if (head.ContentLength && *head.ContentLength > Bounds.MaxBytes) {
                Fail(L"The server announced a file larger than " +
                         std::to_wstring(Bounds.MaxBytes) + L" bytes",
                     HttpFailureKind::Fetch, head.Status);
            }
            HttpBody body(receiver, head, Timeout);
            CopyBounds bounds = Bounds;
            bounds.WaitTimeoutMs = Timeout;
            bounds.End = end;
            bounds.MaxTransferMs = MaxTransferMs;
            try {
                (void)CopyIntoFile(body, file, bounds, 0, head.ContentLength, Progress);
            } catch (const TransferError& error) {
                Fail(error.Message(), HttpFailureKind::Fetch, head.Status, error.OsError());
            }
            stream->Close();
            try {
                file.Close();
            } catch (const EInOutError& error) {
                Fail(L"Cannot write the local file: " + error.Message(), HttpFailureKind::Request,
                     0, error.ErrorCode());
            }
            writtenFile_ = written;
            return;
        }
        if (IsRedirect(head.Status)) {
            if (redirects == kMaxHttpRedirects) {
                Fail(L"The server redirected more than " + std::to_wstring(kMaxHttpRedirects) +
                         L" times",
                     HttpFailureKind::Fetch, head.Status);
            }
            const HttpsUrlReading next = ResolveLocation(url, head.Location);
            if (!next.Url) {
                Fail(L"The server redirected (" + status + L") where the client does not follow: " +
                         UrlProblemText(next.Problem),
                     HttpFailureKind::Fetch, head.Status);
            }
            url = *next.Url;
            continue;
        }
        if (head.Status == 503 || head.Status == 429) {
            HttpError busy(L"The server is busy (" + status + L")", HttpFailureKind::Busy,
                           head.Status);
            busy.SetRetryAfterSeconds(
                std::min(head.RetryAfterSeconds.value_or(0), kMaxRetryAfterSeconds));
            throw busy;
        }
        if (head.Status == 401 || head.Status == 403) {
            Fail(L"The server refused the credentials (" + status + L")", HttpFailureKind::Connect,
                 head.Status);
        }
        Fail(L"The server did not send the file (" + status + L")", HttpFailureKind::Fetch,
             head.Status);
    }
}

}  // namespace kestrin
