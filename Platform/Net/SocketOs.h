#pragma once

// What the operating system's socket interface does differently on each platform. Socket.cpp
// builds the connections, deadlines and error handling over it once; Socket_posix.cpp and
// Socket_win.cpp implement the functions below. Private to the Net library.

// The system's socket headers and the few names whose types or values differ between POSIX and
// Winsock; CMake chooses SocketApi_posix.h or SocketApi_win.h.
#include KESTRIN_SOCKET_API_HEADER

#include "Platform/Net/Socket.h"

namespace kestrin::os {

using Handle = SocketTraits::Handle;

[[nodiscard]] inline NativeSocket Native(Handle handle) noexcept {
    return static_cast<NativeSocket>(handle);
}

// Raises SocketError "`what` (error `code`)". Defined in Socket.cpp.
[[noreturn]] void Fail(const wchar_t* what, int code);

// Makes the system's socket interface usable by this process; a no-op where it always is.
// Raises SocketError.
void StartSockets();

// A new non-blocking TCP socket of `family` (AF_INET, AF_INET6) that the programs this process
// starts do not inherit. Raises SocketError.
[[nodiscard]] Handle NewSocket(int family);

// Makes `listener` the only socket that may use its address and port. Call before bind.
void ClaimExclusively(Handle listener) noexcept;

// Takes one pending connection of `listener` as a non-blocking socket that started programs do
// not inherit, and its peer's address into `from`. SocketTraits::Invalid() when there is none or
// the call failed; LastError() then tells which.
[[nodiscard]] Handle AcceptNonBlocking(Handle listener, sockaddr_storage& from);

enum class Readiness {
    Read,     // data, a closed connection or a pending connection to accept
    Write,    // room to send
    Connect,  // a started connect has finished, well or not
};

// Waits at most `waitMs` milliseconds for `readiness`. Positive when ready, 0 when the time ran
// out, negative when the wait failed (LastError() tells why).
[[nodiscard]] int WaitReady(Handle handle, Readiness readiness, int waitMs);

}  // namespace kestrin::os
