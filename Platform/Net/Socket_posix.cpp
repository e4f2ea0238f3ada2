#include <poll.h>
#include <unistd.h>

#include "Platform/Net/SocketOs.h"

namespace kestrin {

void SocketTraits::Close(Handle handle) noexcept {
    ::close(os::Native(handle));
}

namespace os {

void StartSockets() {}

Handle NewSocket(int family) {
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        Fail(L"Cannot create a socket", errno);
    }
    return fd;
}

void ClaimExclusively(Handle /*listener*/) noexcept {
    // Without SO_REUSEADDR or SO_REUSEPORT, which we never set, no other socket can bind the
    // same address and port.
}

Handle AcceptNonBlocking(Handle listener, sockaddr_storage& from) {
    socklen_t length = sizeof(from);
    return accept4(Native(listener), reinterpret_cast<sockaddr*>(&from), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int WaitReady(Handle handle, Readiness readiness, int waitMs) {
    // A failed connect shows as POLLOUT together with POLLERR, which poll always reports.
    pollfd entry{Native(handle),
                 static_cast<short>(readiness == Readiness::Read ? POLLIN : POLLOUT), 0};
    return poll(&entry, 1, waitMs);
}

}  // namespace os
}  // namespace kestrin
