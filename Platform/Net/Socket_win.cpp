/*
 * Implements the socket functions over Winsock, passing sockets as integer handles that Native
 * turns back into SOCKET. NewSocket starts Winsock itself; the functions that take a handle rely
 * on that start. New and accepted sockets leave here non-blocking, so callers use WaitReady
 * between attempts.
 */
#include "Platform/Net/SocketOs.h"

namespace kestrin {

void SocketTraits::Close(Handle handle) noexcept {
    closesocket(os::Native(handle));
}

namespace os {
namespace {

void MakeNonBlocking(SOCKET socket, const wchar_t* what) {
    u_long on = 1;
    if (ioctlsocket(socket, FIONBIO, &on) != 0) {
        Fail(what, WSAGetLastError());
    }
}

}  // namespace

// Winsock stays initialised for the life of the process; the first socket operation does it.
void StartSockets() {
    // Initialised once, even when threads race here. A failure code is kept too, so later calls
    // raise the same error without a retry.
    static const int result = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (result != 0) {
        Fail(L"Cannot start Winsock", result);
    }
}

Handle NewSocket(int family) {
    StartSockets();
    // Not inherited by the programs that this process starts.
    const SOCKET socket =
        WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        Fail(L"Cannot create a socket", WSAGetLastError());
    }
    // Closes the socket if MakeNonBlocking raises; Release then hands it to the caller.
    UniqueHandle<SocketTraits> owned(static_cast<Handle>(socket));
    MakeNonBlocking(socket, L"Cannot create a socket");
    return owned.Release();
}

void ClaimExclusively(Handle listener) noexcept {
    BOOL exclusive = TRUE;
    setsockopt(Native(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof(exclusive));
}

Handle AcceptNonBlocking(Handle listener, sockaddr_storage& from) {
    int length = sizeof(from);
    const SOCKET socket = accept(Native(listener), reinterpret_cast<sockaddr*>(&from), &length);
    if (socket == INVALID_SOCKET) {
        // Returns before another Winsock call can replace the error code that the caller reads.
        return SocketTraits::Invalid();
    }
    UniqueHandle<SocketTraits> owned(static_cast<Handle>(socket));
    MakeNonBlocking(socket, L"Cannot accept the data connection");
    return owned.Release();
}

int WaitReady(Handle handle, Readiness readiness, int waitMs) {
    fd_set readSet;
    fd_set writeSet;
    fd_set errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    if (readiness == Readiness::Read) {
        FD_SET(Native(handle), &readSet);
    } else {
        FD_SET(Native(handle), &writeSet);
    }
    // A failed connect is reported through the exception set, not the write set.
    if (readiness == Readiness::Connect) {
        FD_SET(Native(handle), &errorSet);
    }
    timeval wait{};
    // Splits the wait into seconds and microseconds: 2500 ms gives 2 and 500000. Zero makes select
    // return at once.
    wait.tv_sec = waitMs / 1000;
    wait.tv_usec = (waitMs % 1000) * 1000;
    // Winsock ignores the first argument.
    return select(0, &readSet, &writeSet, &errorSet, &wait);
}

}  // namespace os
}  // namespace kestrin
