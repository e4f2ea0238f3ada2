#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/Exception.h"
#include "Platform/Net/Transport.h"
#include "Platform/UniqueHandle.h"

namespace kestrin {

// Raised by the socket layer. Carries the operating system's socket error code (0 when there is
// none), whether the failure was an expired wait, and whether the caller's stop ended the wait.
class SocketError : public Exception {
  public:
    SocketError(std::wstring message, unsigned long osError, bool timedOut, bool stopped = false)
        : Exception(std::move(message)),
          osError_(osError),
          timedOut_(timedOut),
          stopped_(stopped) {}

    [[nodiscard]] const wchar_t* ClassName() const noexcept override { return L"ESocketError"; }
    [[nodiscard]] unsigned long OsError() const noexcept { return osError_; }
    [[nodiscard]] bool TimedOut() const noexcept { return timedOut_; }
    [[nodiscard]] bool Stopped() const noexcept { return stopped_; }

  private:
    unsigned long osError_;
    bool timedOut_;
    bool stopped_;
};

// Raises the SocketError of a wait on `what` that the caller's stop ended (Stopped()).
[[noreturn]] void RaiseStopped(const wchar_t* what);

// How often a wait that a stop may end looks at it: a stop is seen within this time, whatever
// the wait's own bound.
inline constexpr int kStopCheckMs = 50;

// `timeoutMs` from now; a negative time-out counts as zero.
[[nodiscard]] Deadline DeadlineAfter(int timeoutMs);

enum class IpFamily { V4, V6 };

// An IPv4 or IPv6 address. Bytes holds it in network order: the first four for IPv4, the rest 0.
struct IpAddress {
    IpFamily Family = IpFamily::V4;
    std::array<std::uint8_t, 16> Bytes{};

    // The IPv4 address `hostOrder` (127.0.0.1 is 0x7F000001).
    [[nodiscard]] static IpAddress V4(std::uint32_t hostOrder) noexcept;
    // The IPv6 address of these 16 bytes, network order.
    [[nodiscard]] static IpAddress V6(const std::array<std::uint8_t, 16>& bytes) noexcept;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An address and port.
struct IpEndpoint {
    IpAddress Address;
    std::uint16_t Port = 0;
};

// Parses strict dotted decimal: four numbers 0..255 of one to three decimal digits joined by
// ".", nothing else. No name look-up, no octal or hexadecimal forms.
[[nodiscard]] std::optional<std::uint32_t> ParseIpv4(std::wstring_view text);

// "a.b.c.d".
[[nodiscard]] std::string FormatIpv4(std::uint32_t address);

// Parses an IPv6 address in its text forms (RFC 4291): eight groups of one to four hex digits
// joined by ":", at most one "::" for a run of zero groups, and optionally the last 32 bits in
// strict dotted decimal. No brackets, no zone ("%eth0"), no port.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> ParseIpv6(std::wstring_view text);

// An address literal: ParseIpv4's dotted decimal, or ParseIpv6's forms. No name look-up.
[[nodiscard]] std::optional<IpAddress> ParseIp(std::wstring_view text);

// "a.b.c.d" for IPv4; for IPv6 the canonical text of RFC 5952 (lower case, the longest run of
// two or more zero groups, the first of equals, as "::"), without brackets.
[[nodiscard]] std::string FormatIp(const IpAddress& address);

// Owner of a socket handle; the handle is an integer wide enough for both platforms' kinds.
struct SocketTraits {
    using Handle = std::intptr_t;
    static constexpr Handle Invalid() noexcept { return -1; }
    static void Close(Handle handle) noexcept;
};

// What a connection is for.
enum class SocketUse {
    Dialogue,     // short messages both ways: the system's default buffers
    BulkReceive,  // a large download: a receive buffer as large as measured fastest here
};

// A non-blocking TCP socket over IPv4 or IPv6 whose every wait ends at a deadline, or as soon as
// the stop it was made with is asked for (within kStopCheckMs; the wait then raises a SocketError
// with Stopped()). Move-only; closed by its destructor. Raises SocketError on failure.
class TcpSocket final : public Transport {
  public:
    TcpSocket() = default;

    // Connects to `peer`, waiting until `deadline` at most. `use` lets the platform size the
    // socket's buffers for it (before connecting, so the window offered to the peer can use them).
    // `stop` ends the connect's wait and every later wait of the socket.
    [[nodiscard]] static TcpSocket Connect(const IpEndpoint& peer, Deadline deadline,
                                           SocketUse use = SocketUse::Dialogue,
                                           std::stop_token stop = {});

    // Listens on `address`, on a free port chosen by the system, for one connection; the
    // connections accepted are sized for `use` as in Connect, and they and the wait for them end
    // at `stop`.
    [[nodiscard]] static TcpSocket Listen(const IpAddress& address,
                                          SocketUse use = SocketUse::Dialogue,
                                          std::stop_token stop = {});

    // Waits until `deadline` for a connection to this listening socket and returns it; `peer`
    // receives the address it came from.
    [[nodiscard]] TcpSocket Accept(Deadline deadline, IpEndpoint& peer);

    TcpSocket(TcpSocket&&) noexcept = default;
    TcpSocket& operator=(TcpSocket&&) noexcept = default;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    ~TcpSocket() override = default;

    // Sends every byte, waiting until `deadline` at most.
    void SendAll(std::string_view data, Deadline deadline) override;

    // Receives what is available, at most `size` bytes, waiting until `deadline` for at least one
    // byte. Returns 0 when the peer has closed the connection.
    [[nodiscard]] std::size_t Receive(char* buffer, std::size_t size, Deadline deadline) override;

    // Always true: TCP tells no more about how a stream ended.
    [[nodiscard]] bool EndConfirmed() const noexcept override { return true; }

    // "TCP a.b.c.d:port" or "TCP [v6]:port" of the peer, or "TCP (closed)".
    [[nodiscard]] std::wstring Describe() const override;

    [[nodiscard]] IpEndpoint LocalEndpoint() const;
    [[nodiscard]] IpEndpoint PeerEndpoint() const;

    [[nodiscard]] bool Valid() const noexcept { return handle_.Valid(); }
    void Close() noexcept override { handle_.Reset(); }

  private:
    TcpSocket(SocketTraits::Handle handle, std::stop_token stop) noexcept
        : handle_(handle), stop_(std::move(stop)) {}

    UniqueHandle<SocketTraits> handle_;
    std::stop_token stop_;
};

}  // namespace kestrin
