#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "Platform/Net/Socket.h"

namespace kestrin {
namespace {

using Handle = SocketTraits::Handle;

[[noreturn]] void Fail(const wchar_t* what, int code) {
    throw SocketError(std::wstring(what) + L" (error " + std::to_wstring(code) + L")",
                      static_cast<unsigned long>(code), false);
}

[[noreturn]] void TimeOut(const wchar_t* what) {
    throw SocketError(std::wstring(what) + L": the time-out expired", 0, true);
}

int Fd(Handle handle) {
    return static_cast<int>(handle);
}

// Waits until `events` is signalled on the socket or `deadline` passes; false on time-out.
bool WaitFor(Handle handle, short events, Deadline deadline, const wchar_t* what) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        const int waitMs = static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 24 * 60 * 60 * 1000));
        pollfd entry{Fd(handle), events, 0};
        const int ready = poll(&entry, 1, waitMs);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            if (SteadyClock::now() >= deadline) {
                return false;
            }
            continue;
        }
        if (errno != EINTR) {
            Fail(what, errno);
        }
    }
}

Handle NewSocket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        Fail(L"Cannot create a socket", errno);
    }
    return fd;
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

}  // namespace

void SocketTraits::Close(Handle handle) noexcept {
    ::close(Fd(handle));
}

TcpSocket TcpSocket::Connect(const Ipv4Endpoint& peer, Deadline deadline) {
    TcpSocket result(NewSocket());
    const sockaddr_in address = ToSockaddr(peer);
    if (connect(Fd(result.handle_.Get()), reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            Fail(L"Cannot connect", errno);
        }
        if (!WaitFor(result.handle_.Get(), POLLOUT, deadline, L"Cannot connect")) {
            TimeOut(L"Cannot connect");
        }
        int error = 0;
        socklen_t length = sizeof(error);
        if (getsockopt(Fd(result.handle_.Get()), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            Fail(L"Cannot connect", errno);
        }
        if (error != 0) {
            Fail(L"Cannot connect", error);
        }
    }
    return result;
}

TcpSocket TcpSocket::Listen(std::uint32_t address) {
    TcpSocket result(NewSocket());
    const sockaddr_in local = ToSockaddr({address, 0});
    if (bind(Fd(result.handle_.Get()), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) !=
        0) {
        Fail(L"Cannot bind the listening socket", errno);
    }
    if (listen(Fd(result.handle_.Get()), 1) != 0) {
        Fail(L"Cannot listen", errno);
    }
    return result;
}

TcpSocket TcpSocket::Accept(Deadline deadline, Ipv4Endpoint& peer) {
    for (;;) {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        const int fd = accept4(Fd(handle_.Get()), reinterpret_cast<sockaddr*>(&address), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            peer = FromSockaddr(address);
            return TcpSocket(fd);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            Fail(L"Cannot accept the data connection", errno);
        }
        if (!WaitFor(handle_.Get(), POLLIN, deadline, L"Cannot accept the data connection")) {
            TimeOut(L"Waiting for the data connection");
        }
    }
}

void TcpSocket::SendAll(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        const ssize_t sent = send(Fd(handle_.Get()), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Fail(L"Cannot send", errno);
        }
        if (!WaitFor(handle_.Get(), POLLOUT, deadline, L"Cannot send")) {
            TimeOut(L"Sending");
        }
    }
}

std::size_t TcpSocket::Receive(char* buffer, std::size_t size, Deadline deadline) {
    for (;;) {
        const ssize_t got = recv(Fd(handle_.Get()), buffer, size, 0);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Fail(L"Cannot receive", errno);
        }
        if (!WaitFor(handle_.Get(), POLLIN, deadline, L"Cannot receive")) {
            TimeOut(L"Receiving");
        }
    }
}

Ipv4Endpoint TcpSocket::LocalEndpoint() const {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(Fd(handle_.Get()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail(L"Cannot read the local address", errno);
    }
    return FromSockaddr(address);
}

Ipv4Endpoint TcpSocket::PeerEndpoint() const {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getpeername(Fd(handle_.Get()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail(L"Cannot read the peer address", errno);
    }
    return FromSockaddr(address);
}

}  // namespace kestrin
