#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "Platform/Net/Socket.h"

namespace kestrin {
namespace {

using Handle = SocketTraits::Handle;

// Winsock stays initialised for the life of the process; the first socket operation does it.
void EnsureWinsock() {
    static const int result = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (result != 0) {
        throw SocketError(L"Cannot start Winsock (error " + std::to_wstring(result) + L")",
                          static_cast<unsigned long>(result), false);
    }
}

[[noreturn]] void Fail(const wchar_t* what, int code) {
    throw SocketError(std::wstring(what) + L" (error " + std::to_wstring(code) + L")",
                      static_cast<unsigned long>(code), false);
}

[[noreturn]] void TimeOut(const wchar_t* what) {
    throw SocketError(std::wstring(what) + L": the time-out expired", 0, true);
}

SOCKET Sock(Handle handle) {
    return static_cast<SOCKET>(handle);
}

enum class WaitKind { Read, Write, Connect };

// Waits until the socket is ready for `kind` or `deadline` passes; false on time-out. A failed
// connection attempt is reported through the exception set, so Connect waits on that too.
bool WaitFor(Handle handle, WaitKind kind, Deadline deadline, const wchar_t* what) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        const long long waitMs =
            std::clamp<long long>(static_cast<long long>(left.count()), 0, 24LL * 60 * 60 * 1000);
        fd_set readSet;
        fd_set writeSet;
        fd_set errorSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_ZERO(&errorSet);
        if (kind == WaitKind::Read) {
            FD_SET(Sock(handle), &readSet);
        } else {
            FD_SET(Sock(handle), &writeSet);
        }
        if (kind == WaitKind::Connect) {
            FD_SET(Sock(handle), &errorSet);
        }
        timeval wait{};
        wait.tv_sec = static_cast<long>(waitMs / 1000);
        wait.tv_usec = static_cast<long>((waitMs % 1000) * 1000);
        const int ready = select(0, &readSet, &writeSet, &errorSet, &wait);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            if (SteadyClock::now() >= deadline) {
                return false;
            }
            continue;
        }
        const int code = WSAGetLastError();
        if (code != WSAEINTR) {
            Fail(what, code);
        }
    }
}

void MakeNonBlocking(SOCKET socket, const wchar_t* what) {
    u_long on = 1;
    if (ioctlsocket(socket, FIONBIO, &on) != 0) {
        Fail(what, WSAGetLastError());
    }
}

Handle NewSocket() {
    EnsureWinsock();
    // Not inherited by the programs that this process starts.
    const SOCKET socket =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        Fail(L"Cannot create a socket", WSAGetLastError());
    }
    const Handle handle = static_cast<Handle>(socket);
    try {
        MakeNonBlocking(socket, L"Cannot create a socket");
    } catch (...) {
        closesocket(socket);
        throw;
    }
    return handle;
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

int ToLength(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, 1U << 30));
}

}  // namespace

void SocketTraits::Close(Handle handle) noexcept {
    closesocket(Sock(handle));
}

TcpSocket TcpSocket::Connect(const Ipv4Endpoint& peer, Deadline deadline) {
    TcpSocket result(NewSocket());
    const sockaddr_in address = ToSockaddr(peer);
    if (connect(Sock(result.handle_.Get()), reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) != 0) {
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) {
            Fail(L"Cannot connect", code);
        }
        if (!WaitFor(result.handle_.Get(), WaitKind::Connect, deadline, L"Cannot connect")) {
            TimeOut(L"Cannot connect");
        }
        int error = 0;
        int length = sizeof(error);
        if (getsockopt(Sock(result.handle_.Get()), SOL_SOCKET, SO_ERROR,
                       reinterpret_cast<char*>(&error), &length) != 0) {
            Fail(L"Cannot connect", WSAGetLastError());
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
    // No other socket may take over the port while we listen on it.
    BOOL exclusive = TRUE;
    setsockopt(Sock(result.handle_.Get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
    if (bind(Sock(result.handle_.Get()), reinterpret_cast<const sockaddr*>(&local),
             sizeof(local)) != 0) {
        Fail(L"Cannot bind the listening socket", WSAGetLastError());
    }
    if (listen(Sock(result.handle_.Get()), 1) != 0) {
        Fail(L"Cannot listen", WSAGetLastError());
    }
    return result;
}

TcpSocket TcpSocket::Accept(Deadline deadline, Ipv4Endpoint& peer) {
    for (;;) {
        sockaddr_in address{};
        int length = sizeof(address);
        const SOCKET socket =
            accept(Sock(handle_.Get()), reinterpret_cast<sockaddr*>(&address), &length);
        if (socket != INVALID_SOCKET) {
            TcpSocket accepted(static_cast<Handle>(socket));
            MakeNonBlocking(socket, L"Cannot accept the data connection");
            peer = FromSockaddr(address);
            return accepted;
        }
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK && code != WSAEINTR && code != WSAECONNRESET) {
            Fail(L"Cannot accept the data connection", code);
        }
        if (!WaitFor(handle_.Get(), WaitKind::Read, deadline,
                     L"Cannot accept the data connection")) {
            TimeOut(L"Waiting for the data connection");
        }
    }
}

void TcpSocket::SendAll(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        const int sent = send(Sock(handle_.Get()), data.data(), ToLength(data.size()), 0);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        const int code = WSAGetLastError();
        if (sent < 0 && code != WSAEWOULDBLOCK && code != WSAEINTR) {
            Fail(L"Cannot send", code);
        }
        if (!WaitFor(handle_.Get(), WaitKind::Write, deadline, L"Cannot send")) {
            TimeOut(L"Sending");
        }
    }
}

std::size_t TcpSocket::Receive(char* buffer, std::size_t size, Deadline deadline) {
    for (;;) {
        const int got = recv(Sock(handle_.Get()), buffer, ToLength(size), 0);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK && code != WSAEINTR) {
            Fail(L"Cannot receive", code);
        }
        if (!WaitFor(handle_.Get(), WaitKind::Read, deadline, L"Cannot receive")) {
            TimeOut(L"Receiving");
        }
    }
}

Ipv4Endpoint TcpSocket::LocalEndpoint() const {
    sockaddr_in address{};
    int length = sizeof(address);
    if (getsockname(Sock(handle_.Get()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail(L"Cannot read the local address", WSAGetLastError());
    }
    return FromSockaddr(address);
}

Ipv4Endpoint TcpSocket::PeerEndpoint() const {
    sockaddr_in address{};
    int length = sizeof(address);
    if (getpeername(Sock(handle_.Get()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail(L"Cannot read the peer address", WSAGetLastError());
    }
    return FromSockaddr(address);
}

}  // namespace kestrin
