#pragma once

// The POSIX socket interface as Socket.cpp uses it. Only SocketOs.h includes this file.

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace kestrin::os {

using NativeSocket = int;
// The type of the address length that bind, accept, getsockname and getsockopt take.
using AddressLength = socklen_t;
// The type of the length that send and recv take.
using IoLength = std::size_t;

// The receive buffer asked for a bulk download: none, since Linux sizes each connection's buffer
// by itself as the transfer goes (tcp_rmem), which setting SO_RCVBUF would turn off. Measured on
// loopback, a fixed 4 MiB was no faster.
inline constexpr int kBulkReceiveBuffer = 0;

// A peer that has gone makes send fail with EPIPE instead of raising SIGPIPE in the process.
inline constexpr int kSendFlags = MSG_NOSIGNAL;

// The error code of the calling thread's last failed socket call.
inline int LastError() noexcept {
    return errno;
}

// True when a non-blocking call could not finish yet, or a wait was interrupted: wait for
// readiness and try again.
inline bool IsTransient(int code) noexcept {
    return code == EAGAIN || code == EWOULDBLOCK || code == EINTR;
}

// True when a non-blocking connect has started and goes on in the background.
inline bool IsConnectPending(int code) noexcept {
    return code == EINPROGRESS || code == EINTR;
}

// True when a connection went away between its arrival and accept; accept takes the next one.
inline bool IsAbortedBeforeAccept(int code) noexcept {
    return code == ECONNABORTED;
}

}  // namespace kestrin::os
