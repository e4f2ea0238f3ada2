#pragma once

#include <functional>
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

// Runs `lookUp(name)` on a worker thread of its own and waits for it until `deadline` at most:
// the system's look-up has no time-out of its own on Windows. A look-up still running at the
// deadline is left to finish by itself (its thread holds its own copies of everything it uses)
// and the call raises SocketError with TimedOut(). A look-up that fails raises SocketError; so
// does one that gives no address.
[[nodiscard]] std::vector<IpAddress> LookUpHostWithin(const HostLookUp& lookUp,
                                                      const std::string& name, Deadline deadline);

}  // namespace kestrin
