#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Net/Socket.h"

namespace kestrin {

// A name look-up that may take as long as it likes: given a host name, its addresses, or a
// SocketError when it has none.
using HostLookUp = std::function<std::vector<IpAddress>(const std::string& name)>;

// The system's look-up of `name` (getaddrinfo, IPv4 and IPv6 both: A and AAAA records, the hosts
// file), its addresses in the order the system prefers, each once. Blocks for as long as the
// system takes: use it through LookUpHostWithin. Raises SocketError when the name gives no
// address.
[[nodiscard]] std::vector<IpAddress> LookUpHostNow(const std::string& name);

// Why `address` cannot be an update server's, in a few words, or null when it can be: an
// unspecified address (0.0.0.0/8, "::"), which reaches the machine itself on Linux and under Wine;
// multicast (224.0.0.0/4, ff00::/8); the broadcast address 255.255.255.255; link-local
// (169.254.0.0/16, fe80::/10), which no server off the local link holds and which a machine that
// answers a name on the local network (LLMNR, mDNS, NetBIOS) may give. An IPv4-mapped IPv6
// address is judged by its IPv4 address.
[[nodiscard]] const wchar_t* NoServerReason(const IpAddress& address) noexcept;

// Runs `lookUp(name)` on a worker thread of its own and waits for it until `deadline` at most:
// the system's look-up has no time-out of its own on Windows. A look-up still running at the
// deadline is left to finish by itself (its thread holds its own copies of everything it uses)
// and the call raises SocketError with TimedOut(); so is one still running when `stop` is asked
// for, and the call then raises at once a SocketError with Stopped(). A look-up that fails raises
// SocketError; so does one that gives no address. Answers that are no server's (NoServerReason)
// are dropped, never connected to; a look-up that gives only such answers raises SocketError
// naming them.
[[nodiscard]] std::vector<IpAddress> LookUpHostWithin(const HostLookUp& lookUp,
                                                      const std::string& name, Deadline deadline,
                                                      const std::stop_token& stop = {});

// Look-ups that share one bound, as the look-ups of one walk over the servers do, whoever makes
// them (the walk for the names of its entries, a web client for a host that a redirect names or
// for its proxy): a list of names that never answer must not add a full bound per name. Only the
// time spent looking up counts, so a name whose turn comes after slow servers still gets what is
// left. Each look-up is LookUpHostWithin through the seam given, and ends at `stop`. One caller
// at a time.
class SharedLookUps {
  public:
    SharedLookUps(HostLookUp lookUp, std::chrono::milliseconds bound, std::stop_token stop = {});

    // The addresses of `name` (LookUpHostWithin), waiting until `deadline` at most and never
    // longer than what the earlier look-ups left; the time it took is taken from what is left.
    // Raises SocketError as LookUpHostWithin does, with TimedOut() at once when nothing is left.
    [[nodiscard]] std::vector<IpAddress> LookUp(const std::string& name,
                                                Deadline deadline = Deadline::max());

    // What is left of the bound.
    [[nodiscard]] std::chrono::milliseconds Left() const noexcept { return left_; }

  private:
    HostLookUp lookUp_;
    std::chrono::milliseconds left_;
    std::stop_token stop_;
};

}  // namespace kestrin
