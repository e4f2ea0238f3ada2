#pragma once

// The Winsock interface as Socket.cpp uses it. Only SocketOs.h includes this file.

#include <winsock2.h>
#include <ws2tcpip.h>

namespace kestrin::os {

using NativeSocket = SOCKET;
// The type of the address length that bind, accept, getsockname and getsockopt take.
using AddressLength = int;
// The type of the length that send and recv take.
using IoLength = int;

// The receive buffer asked for a bulk download. With 4 MiB, each receive takes more at once, and
// a 256 MiB download on loopback under Wine took about 12% less time than with the default
// buffer (2 MiB and 8 MiB were no better).
inline constexpr int kBulkReceiveBuffer = 4 * 1024 * 1024;

// Winsock raises no signal when the peer has gone.
inline constexpr int kSendFlags = 0;

// The error code of the calling thread's last failed socket call.
inline int LastError() noexcept {
    return WSAGetLastError();
}

// True when a non-blocking call could not finish yet, or a wait was interrupted: wait for
// readiness and try again.
inline bool IsTransient(int code) noexcept {
    return code == WSAEWOULDBLOCK || code == WSAEINTR;
}

// True when a non-blocking connect has started and goes on in the background.
inline bool IsConnectPending(int code) noexcept {
    return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS;
}

// True when a connection went away between its arrival and accept; accept takes the next one.
inline bool IsAbortedBeforeAccept(int code) noexcept {
    return code == WSAECONNRESET;
}

}  // namespace kestrin::os
