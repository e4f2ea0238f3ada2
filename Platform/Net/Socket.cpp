/*
 * Runs TCP connections whose waits end at a deadline or a stop, and converts IP addresses between
 * text, bytes and the system's structures. Connect, Accept, SendAll and Receive make the system
 * call first and turn to WaitFor only when it cannot finish at once; all but Connect then repeat
 * the call. Failures leave as SocketError in three forms, from Fail with a system code, from
 * TimeOut and from RaiseStopped. A socket keeps the stop token it was made with, and an accepted
 * one takes over its listener's, so the later waits need no token passed in.
 */
#include "Platform/Net/Socket.h"

#include <algorithm>
#include <cstring>

#include "Platform/Net/SocketOs.h"

namespace kestrin {

namespace os {

// The code comes from the caller, who must read it right after the failed call, before another
// call can replace it. Connect also passes one that it got from SO_ERROR.
void Fail(const wchar_t* what, int code) {
    throw SocketError(std::wstring(what) + L" (error " + std::to_wstring(code) + L")",
                      static_cast<unsigned long>(code), false);
}

}  // namespace os

// Leaves the time-out flag false and sets the stop flag after it, so a caller can tell a stop from
// a slow peer.
void RaiseStopped(const wchar_t* what) {
    throw SocketError(std::wstring(what) + L": stopped", 0, false, true);
}

namespace {

using os::Fail;
using os::Native;
using os::Readiness;

[[noreturn]] void TimeOut(const wchar_t* what) {
    throw SocketError(std::wstring(what) + L": the time-out expired", 0, true);
}

// Waits until the socket is ready or `deadline` passes; false on time-out. A stop that may come
// is looked at before the wait and every kStopCheckMs during it: the system's wait knows nothing
// of it, and one mechanism that works alike for every wait (connect, accept, send, receive, and
// so every handshake and reply above them) on both systems is worth a few wake-ups.
bool WaitFor(os::Handle handle, Readiness readiness, Deadline deadline, const wchar_t* what,
             const std::stop_token& stop) {
    // A default-made token can never be stopped, so such a wait is not cut into slices of
    // kStopCheckMs.
    const bool stoppable = stop.stop_possible();
    for (;;) {
        // Comes before the deadline is looked at, so when both have come, the stop is what gets
        // reported.
        if (stop.stop_requested()) {
            RaiseStopped(what);
        }
        // Rounded up: with 0.4 ms left, rounding down would give waits of 0 ms and a busy loop
        // until the deadline.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        // Clamped before the cast, as Deadline::max() leaves more milliseconds than an int can
        // hold. The cap is a day, 86,400,000 ms, and a longer wait just goes round again. A
        // deadline in the past gives 0, so a socket that is ready already is still noticed.
        int waitMs = static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 24 * 60 * 60 * 1000));
        if (stoppable) {
            waitMs = std::min(waitMs, kStopCheckMs);
        }
        const int ready = os::WaitReady(handle, readiness, waitMs);
        if (ready > 0) {
            return true;
        }
        // May mean only that a slice has ended, so the clock decides whether this is the time-out.
        if (ready == 0) {
            if (SteadyClock::now() >= deadline) {
                return false;
            }
            continue;
        }
        // After a transient error the loop starts over, with the stop looked at again and the time
        // left worked out anew.
        const int code = os::LastError();
        if (!os::IsTransient(code)) {
            Fail(what, code);
        }
    }
}

// The system's form of `endpoint`; `length` receives its size.
sockaddr_storage ToSockaddr(const IpEndpoint& endpoint, os::AddressLength& length) {
    // The address is built in a structure of its own family and copied over bytewise, which avoids
    // reading the storage through a pointer of another type. The address bytes are in network
    // order already; the port is not and needs htons.
    sockaddr_storage storage{};
    if (endpoint.Address.Family == IpFamily::V6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        std::memcpy(&address.sin6_addr, endpoint.Address.Bytes.data(), 16);
        address.sin6_port = htons(endpoint.Port);
        std::memcpy(&storage, &address, sizeof(address));
        length = sizeof(address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        std::memcpy(&address.sin_addr, endpoint.Address.Bytes.data(), 4);
        address.sin_port = htons(endpoint.Port);
        std::memcpy(&storage, &address, sizeof(address));
        length = sizeof(address);
    }
    return storage;
}

// A family other than AF_INET6 is read as IPv4. The IPv6 scope and flow information is not carried
// over, as IpEndpoint gets only the address and the port here.
IpEndpoint FromSockaddr(const sockaddr_storage& storage) {
    IpEndpoint endpoint;
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 address{};
        std::memcpy(&address, &storage, sizeof(address));
        endpoint.Address.Family = IpFamily::V6;
        std::memcpy(endpoint.Address.Bytes.data(), &address.sin6_addr, 16);
        endpoint.Port = ntohs(address.sin6_port);
    } else {
        sockaddr_in address{};
        std::memcpy(&address, &storage, sizeof(address));
        std::memcpy(endpoint.Address.Bytes.data(), &address.sin_addr, 4);
        endpoint.Port = ntohs(address.sin_port);
    }
    return endpoint;
}

int FamilyOf(const IpAddress& address) {
    return address.Family == IpFamily::V6 ? AF_INET6 : AF_INET;
}

// A length for one send or recv call: large enough to never be the limit, small enough for the
// `int` that Winsock takes.
os::IoLength IoLengthOf(std::size_t size) {
    // The limit is 1,073,741,824 bytes, half of what an int can count. SendAll sends what lies
    // beyond it in further calls.
    return static_cast<os::IoLength>(std::min<std::size_t>(size, std::size_t{1} << 30));
}

// The address that `call` (getsockname or getpeername) reports for the socket.
template <typename NameCall>
IpEndpoint EndpointOf(os::Handle handle, NameCall call, const wchar_t* what) {
    // Large enough for either family. `length` goes in as the room there is and comes back as the
    // size used.
    sockaddr_storage address{};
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

// A negative time-out counts as 0. Even then an operation makes its first try, since the deadline
// is looked at only when it has to wait.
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
        // A fourth digit is still read, so that the test below can refuse it. Stopping there keeps
        // `value` at 9999 or less, so it cannot overflow.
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

IpAddress IpAddress::V4(std::uint32_t hostOrder) noexcept {
    IpAddress address;
    // Stores the highest byte first, the order in which ToSockaddr copies the bytes out:
    // 0xC0A80001 becomes 192, 168, 0, 1.
    for (int i = 0; i < 4; ++i) {
        address.Bytes[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(hostOrder >> (24 - 8 * i));
    }
    return address;
}

IpAddress IpAddress::V6(const std::array<std::uint8_t, 16>& bytes) noexcept {
    IpAddress address;
    address.Family = IpFamily::V6;
    address.Bytes = bytes;
    return address;
}

// Collects the groups before "::" in `head` and those after it in `tail`, since the number of zero
// groups between them is known only at the end. Zone suffixes such as "%eth0", brackets and ports
// are refused.
std::optional<std::array<std::uint8_t, 16>> ParseIpv6(std::wstring_view text) {
    // The groups before "::" (or all of them) and after it.
    std::array<std::uint16_t, 8> head{};
    std::array<std::uint16_t, 8> tail{};
    std::size_t headCount = 0;
    std::size_t tailCount = 0;
    bool compressed = false;
    std::size_t pos = 0;
    // Handled ahead of the loop, which expects a group first. "::" alone skips the loop and gives
    // sixteen zero bytes, while a single leading ":" fails there for want of digits.
    if (text.starts_with(L"::")) {
        compressed = true;
        pos = 2;
    }
    while (pos < text.size()) {
        auto& groups = compressed ? tail : head;
        std::size_t& count = compressed ? tailCount : headCount;
        // Keeps the writes to both arrays in bounds: a group is stored only while there are fewer
        // than eight in all.
        if (headCount + tailCount >= 8) {
            return std::nullopt;
        }
        // The last 32 bits may be written as dotted decimal.
        const std::size_t nextColon = text.find(L':', pos);
        if (nextColon == std::wstring_view::npos &&
            text.find(L'.', pos) != std::wstring_view::npos) {
            const std::optional<std::uint32_t> v4 = ParseIpv4(text.substr(pos));
            if (!v4 || headCount + tailCount > 6) {
                return std::nullopt;
            }
            groups[count++] = static_cast<std::uint16_t>(*v4 >> 16);
            groups[count++] = static_cast<std::uint16_t>(*v4 & 0xFFFF);
            pos = text.size();
            break;
        }
        std::uint32_t value = 0;
        std::size_t digits = 0;
        // Reads up to five digits, one more than a group may have, so that "12345" is refused
        // below instead of being split.
        while (pos < text.size() && digits <= 4) {
            const wchar_t c = text[pos];
            int digit = -1;
            if (c >= L'0' && c <= L'9') {
                digit = c - L'0';
            } else if (c >= L'a' && c <= L'f') {
                digit = c - L'a' + 10;
            } else if (c >= L'A' && c <= L'F') {
                digit = c - L'A' + 10;
            } else {
                break;
            }
            value = value * 16 + static_cast<std::uint32_t>(digit);
            ++digits;
            ++pos;
        }
        if (digits == 0 || digits > 4) {
            return std::nullopt;
        }
        groups[count++] = static_cast<std::uint16_t>(value);
        if (pos == text.size()) {
            break;
        }
        if (text[pos] != L':') {
            return std::nullopt;
        }
        ++pos;
        // A second colon right after a group's own is the "::". Only one is allowed: in "1::2::3"
        // nobody could tell how many zero groups each stands for.
        if (pos < text.size() && text[pos] == L':') {
            if (compressed) {
                return std::nullopt;
            }
            compressed = true;
            ++pos;
        } else if (pos == text.size()) {
            return std::nullopt;  // a single trailing ":"
        }
    }
    const std::size_t total = headCount + tailCount;
    // "::" must stand for at least one zero group, so only seven others may be written beside it;
    // without it all eight are needed.
    if ((compressed && total > 7) || (!compressed && total != 8)) {
        return std::nullopt;
    }
    // The tail is set against the end and the gap stays zero: "2001:db8::1" has two head groups,
    // at 0 and 1, and one tail group, which goes to 8 - 1 = 7.
    std::array<std::uint16_t, 8> all{};
    std::copy_n(head.begin(), headCount, all.begin());
    std::copy_n(tail.begin(), tailCount, all.begin() + static_cast<std::ptrdiff_t>(8 - tailCount));
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xFF);
    }
    return bytes;
}

// The two forms cannot be mixed up: ParseIpv4 refuses colons, and no IPv6 address can be written
// without one.
std::optional<IpAddress> ParseIp(std::wstring_view text) {
    if (const std::optional<std::uint32_t> v4 = ParseIpv4(text)) {
        return IpAddress::V4(*v4);
    }
    if (const auto v6 = ParseIpv6(text)) {
        return IpAddress::V6(*v6);
    }
    return std::nullopt;
}

// Writes IPv6 in lower case, without leading zeros and with one "::" at most, so equal addresses
// give equal text however they were typed.
std::string FormatIp(const IpAddress& address) {
    const auto& b = address.Bytes;
    if (address.Family == IpFamily::V4) {
        return FormatIpv4((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                          (std::uint32_t{b[2]} << 8) | b[3]);
    }
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
    }
    // The longest run of zero groups, at least two long, the first of equal runs.
    std::size_t bestStart = 8;
    // Starting at 1 with a strict comparison below leaves a lone zero group written as "0" and
    // keeps the first of two equal runs. A bestStart of 8 is never reached by the output loop and
    // means no run.
    std::size_t bestLength = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t end = i;
        while (end < 8 && groups[end] == 0) {
            ++end;
        }
        if (end - i > bestLength) {
            bestStart = i;
            bestLength = end - i;
        }
        // Goes on behind the run just measured. A group that is not zero gives end == i and needs
        // the step of one, or the loop would never end.
        i = end == i ? i + 1 : end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < 8; ++i) {
        // For 2001:db8::1 the run starts at 2 and is 5 long: `i` moves to 6, and the loop's own
        // step takes it to 7. The colon test below then sees the text end in ":" and adds none.
        if (i == bestStart) {
            text += "::";
            i += bestLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        bool leading = true;
        // Goes from the highest hex digit to the lowest and drops leading zeros, so 0x0db8 gives
        // "db8". The last digit is always written, which makes a zero group "0".
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (groups[i] >> shift) & 0xF;
            if (digit != 0 || shift == 0 || !leading) {
                text += kHex[digit];
                leading = false;
            }
        }
    }
    return text;
}

TcpSocket TcpSocket::Connect(const IpEndpoint& peer, Deadline deadline, SocketUse use,
                             std::stop_token stop) {
    if (stop.stop_requested()) {
        RaiseStopped(L"Cannot connect");
    }
    // The token moves into `result` here, so the wait below has to use result.stop_; `stop` no
    // longer holds it.
    TcpSocket result(os::NewSocket(FamilyOf(peer.Address)), std::move(stop));
    const os::Handle handle = result.handle_.Get();
    // Done before connecting, because TCP agrees on the window scaling in the handshake and a
    // buffer enlarged later may not be used in full.
    SizeFor(handle, use);
    os::AddressLength addressLength = 0;
    const sockaddr_storage address = ToSockaddr(peer, addressLength);
    if (connect(Native(handle), reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
        const int code = os::LastError();
        if (!os::IsConnectPending(code)) {
            Fail(L"Cannot connect", code);
        }
        if (!WaitFor(handle, Readiness::Connect, deadline, L"Cannot connect", result.stop_)) {
            TimeOut(L"Cannot connect");
        }
        // Being ready only means that the attempt has ended. SO_ERROR tells how: 0 for a
        // connection, otherwise the code of the failure, such as a refusal.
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

TcpSocket TcpSocket::Listen(const IpAddress& address, SocketUse use, std::stop_token stop) {
    TcpSocket result(os::NewSocket(FamilyOf(address)), std::move(stop));
    const os::Handle handle = result.handle_.Get();
    SizeFor(handle, use);
    os::AddressLength localLength = 0;
    // Port 0 lets the system pick a free port, which LocalEndpoint reports once the socket is
    // bound.
    const sockaddr_storage local = ToSockaddr({address, 0}, localLength);
    // No other socket may take over the port while we listen on it.
    os::ClaimExclusively(handle);
    if (bind(Native(handle), reinterpret_cast<const sockaddr*>(&local), localLength) != 0) {
        Fail(L"Cannot bind the listening socket", os::LastError());
    }
    if (listen(Native(handle), 1) != 0) {
        Fail(L"Cannot listen", os::LastError());
    }
    return result;
}

TcpSocket TcpSocket::Accept(Deadline deadline, IpEndpoint& peer) {
    // Accepting is tried again after every wait, since a connection that made the listener ready
    // may be gone by the time it is accepted. `peer` is written only on success.
    for (;;) {
        sockaddr_storage address{};
        TcpSocket accepted(os::AcceptNonBlocking(handle_.Get(), address), stop_);
        if (accepted.Valid()) {
            peer = FromSockaddr(address);
            return accepted;
        }
        const int code = os::LastError();
        // A client that gave up before it was accepted does not harm the listener, so the wait
        // goes on for another one, within the same deadline.
        if (!os::IsTransient(code) && !os::IsAbortedBeforeAccept(code)) {
            Fail(L"Cannot accept the data connection", code);
        }
        if (!WaitFor(handle_.Get(), Readiness::Read, deadline, L"Cannot accept the data connection",
                     stop_)) {
            TimeOut(L"Waiting for the data connection");
        }
    }
}

// One deadline covers all of `data`, however many calls it takes. If send takes 65,536 of 100,000
// bytes, the remaining 34,464 are tried next. When this raises, part of the data may have been
// sent and the caller is not told how much. Empty data returns without looking at the socket, the
// deadline or the stop.
void TcpSocket::SendAll(std::string_view data, Deadline deadline) {
    while (!data.empty()) {
        const auto sent =
            send(Native(handle_.Get()), data.data(), IoLengthOf(data.size()), os::kSendFlags);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        const int code = os::LastError();
        // The code means something only after a negative result; a result of 0 goes to the wait
        // below like a full send buffer.
        if (sent < 0 && !os::IsTransient(code)) {
            Fail(L"Cannot send", code);
        }
        if (!WaitFor(handle_.Get(), Readiness::Write, deadline, L"Cannot send", stop_)) {
            TimeOut(L"Sending");
        }
    }
}

// Returns what one recv call gives, which may be less than `size`, so a caller who needs a fixed
// amount must loop. Data that has already arrived is returned even after the deadline or a stop,
// as both are looked at only when there is nothing to read.
std::size_t TcpSocket::Receive(char* buffer, std::size_t size, Deadline deadline) {
    for (;;) {
        const auto got = recv(Native(handle_.Get()), buffer, IoLengthOf(size), 0);
        // For a non-empty buffer, 0 means that the peer has ended its side of the connection; it
        // is passed on as a result, not raised.
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        const int code = os::LastError();
        if (!os::IsTransient(code)) {
            Fail(L"Cannot receive", code);
        }
        if (!WaitFor(handle_.Get(), Readiness::Read, deadline, L"Cannot receive", stop_)) {
            TimeOut(L"Receiving");
        }
    }
}

IpEndpoint TcpSocket::LocalEndpoint() const {
    return EndpointOf(handle_.Get(), getsockname, L"Cannot read the local address");
}

IpEndpoint TcpSocket::PeerEndpoint() const {
    return EndpointOf(handle_.Get(), getpeername, L"Cannot read the peer address");
}

std::wstring TcpSocket::Describe() const {
    if (!Valid()) {
        return L"TCP (closed)";
    }
    // A listening socket, or one whose connection is gone, has no peer address; the error is
    // caught so that a description meant for messages does not raise one itself.
    try {
        const IpEndpoint peer = PeerEndpoint();
        const std::string address = FormatIp(peer.Address);
        // IPv6 gets brackets to set its colons apart from the port's, as in [::1]:443.
        const std::string text =
            (peer.Address.Family == IpFamily::V6 ? '[' + address + ']' : address) + ':' +
            std::to_string(peer.Port);
        // Widening character by character is enough, since the text holds only ASCII digits,
        // letters and punctuation.
        return L"TCP " + std::wstring(text.begin(), text.end());
    } catch (const SocketError&) {
        return L"TCP (no peer)";
    }
}

}  // namespace kestrin
