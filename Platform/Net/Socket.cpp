#include "Platform/Net/Socket.h"

#include <algorithm>

#include "Platform/Net/SocketOs.h"

namespace kestrin {

namespace os {

void Fail(const wchar_t* what, int code) {
    throw SocketError(std::wstring(what) + L" (error " + std::to_wstring(code) + L")",
                      static_cast<unsigned long>(code), false);
}

}  // namespace os

namespace {

using os::Fail;
using os::Native;
using os::Readiness;

[[noreturn]] void TimeOut(const wchar_t* what) {
    throw SocketError(std::wstring(what) + L": the time-out expired", 0, true);
}

// Waits until the socket is ready or `deadline` passes; false on time-out.
bool WaitFor(os::Handle handle, Readiness readiness, Deadline deadline, const wchar_t* what) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        const int waitMs = static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 24 * 60 * 60 * 1000));
        const int ready = os::WaitReady(handle, readiness, waitMs);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            if (SteadyClock::now() >= deadline) {
                return false;
            }
            continue;
        }
        const int code = os::LastError();
        if (!os::IsTransient(code)) {
            Fail(what, code);
        }
    }
}

sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.Address);
    address.sin_port = htons(endpoint.Port);
    return address;
}

Ipv4Endpoint FromSockaddr(const sockaddr_in& address) {
    return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// A length for one send or recv call: large enough to never be the limit, small enough for the
// `int` that Winsock takes.
os::IoLength IoLengthOf(std::size_t size) {
    return static_cast<os::IoLength>(std::min<std::size_t>(size, std::size_t{1} << 30));
}

// The address that `call` (getsockname or getpeername) reports for the socket.
template <typename NameCall>
Ipv4Endpoint EndpointOf(os::Handle handle, NameCall call, const wchar_t* what) {
    sockaddr_in address{};
    os::AddressLength length = sizeof(address);
    if (call(Native(handle), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail(what, os::LastError());
    }
    return FromSockaddr(address);
}

// Sizes the buffers of a new socket for `use`. A buffer the system refuses or trims only costs
// speed, so the answer is not looked at.
void SizeFor(os::Handle handle, SocketUse use) noexcept {
    const int receiveBuffer = os::kBulkReceiveBuffer;
    if (use == SocketUse::BulkReceive && receiveBuffer > 0) {
        (void)setsockopt(Native(handle), SOL_SOCKET, SO_RCVBUF,
                         reinterpret_cast<const char*>(&receiveBuffer), sizeof(receiveBuffer));
    }
}

}  // namespace

Deadline DeadlineAfter(int timeoutMs) {
    return SteadyClock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
}

std::optional<std::uint32_t> ParseIpv4(std::wstring_view text) {
    std::uint32_t address = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != L'.') {
                return std::nullopt;
            }
            ++pos;
        }
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9' && digits < 4) {
            value = value * 10 + static_cast<std::uint32_t>(text[pos] - L'0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return std::nullopt;
        }
        address = (address << 8) | value;
    }
    if (pos != text.size()) {
        return std::nullopt;
    }
    return address;
}

std::string FormatIpv4(std::uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

TcpSocket TcpSocket::Connect(const Ipv4Endpoint& peer, Deadline deadline, SocketUse use) {
    TcpSocket result(os::NewSocket());
    const os::Handle handle = result.handle_.Get();
    SizeFor(handle, use);
    const sockaddr_in address = ToSockaddr(peer);
    if (connect(Native(handle), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
        0) {
        const int code = os::LastError();
        if (!os::IsConnectPending(code)) {
            Fail(L"Cannot connect", code);
        }
        if (!WaitFor(handle, Readiness::Connect, deadline, L"Cannot connect")) {
            TimeOut(L"Cannot connect");
        }
        int error = 0;
        os::AddressLength length = sizeof(error);
        if (getsockopt(Native(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                       &length) != 0) {
            Fail(L"Cannot connect", os::LastError());
        }
        if (error != 0) {
            Fail(L"Cannot connect", error);
        }
    }
    return result;
}

TcpSocket TcpSocket::Listen(std::uint32_t address, SocketUse use) {
    TcpSocket result(os::NewSocket());
    const os::Handle handle = result.handle_.Get();
    SizeFor(handle, use);
    const sockaddr_in local = ToSockaddr({address, 0});
    // No other socket may take over the port while we listen on it.
    os::ClaimExclusively(handle);
    if (bind(Native(handle), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        Fail(L"Cannot bind the listening socket", os::LastError());
    }
    if (listen(Native(handle), 1) != 0) {
        Fail(L"Cannot listen", os::LastError());
    }
    return result;
}

TcpSocket TcpSocket::Accept(Deadline deadline, Ipv4Endpoint& peer) {
    for (;;) {
        sockaddr_in address{};
        TcpSocket accepted(os::AcceptNonBlocking(handle_.Get(), address));
        if (accepted.Valid()) {
            peer = FromSockaddr(address);
            return accepted;
        }
        const int code = os::LastError();
        if (!os::IsTransient(code) && !os::IsAbortedBeforeAccept(code)) {
            Fail(L"Cannot accept the data connection", code);
        }
        if (!WaitFor(handle_.Get(), Readiness::Read, deadline,
                     L"Cannot accept the data connection")) {
            TimeOut(L"Waiting for the data connection");
        }
    }
}

void TcpSocket::SendAll(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        const auto sent =
            send(Native(handle_.Get()), data.data(), IoLengthOf(data.size()), os::kSendFlags);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        const int code = os::LastError();
        if (sent < 0 && !os::IsTransient(code)) {
            Fail(L"Cannot send", code);
        }
        if (!WaitFor(handle_.Get(), Readiness::Write, deadline, L"Cannot send")) {
            TimeOut(L"Sending");
        }
    }
}

std::size_t TcpSocket::Receive(char* buffer, std::size_t size, Deadline deadline) {
    for (;;) {
        const auto got = recv(Native(handle_.Get()), buffer, IoLengthOf(size), 0);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        const int code = os::LastError();
        if (!os::IsTransient(code)) {
            Fail(L"Cannot receive", code);
        }
        if (!WaitFor(handle_.Get(), Readiness::Read, deadline, L"Cannot receive")) {
            TimeOut(L"Receiving");
        }
    }
}

Ipv4Endpoint TcpSocket::LocalEndpoint() const {
    return EndpointOf(handle_.Get(), getsockname, L"Cannot read the local address");
}

Ipv4Endpoint TcpSocket::PeerEndpoint() const {
    return EndpointOf(handle_.Get(), getpeername, L"Cannot read the peer address");
}

std::wstring TcpSocket::Describe() const {
    if (!Valid()) {
        return L"TCP (closed)";
    }
    try {
        const Ipv4Endpoint peer = PeerEndpoint();
        const std::string text = FormatIpv4(peer.Address) + ':' + std::to_string(peer.Port);
        return L"TCP " + std::wstring(text.begin(), text.end());
    } catch (const SocketError&) {
        return L"TCP (no peer)";
    }
}

}  // namespace kestrin
