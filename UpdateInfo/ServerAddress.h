#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Net/Socket.h"

namespace kestrin {

// The most addresses one run tries, over all entries of ServerAddress together and after
// duplicates are dropped: enough for a few servers with an IPv4 and an IPv6 address each, few
// enough that a list of dead addresses cannot hold the window up for long.
inline constexpr std::size_t kMaxServerAddresses = 8;

// The most entries ServerAddress may hold. A longer list is a settings problem: no run could use
// it, and each entry costs a look-up or a try.
inline constexpr std::size_t kMaxServerEntries = 32;

// What DNS allows: a name of at most 253 characters (without a final "."), labels of 1 to 63.
inline constexpr std::size_t kMaxHostNameLength = 253;
inline constexpr std::size_t kMaxHostLabelLength = 63;

// One entry of ServerAddress: an address written out, or a host name to look up at each run.
struct ServerEntry {
    std::wstring Text;                 // as written, blanks around it removed
    std::optional<IpAddress> Address;  // an IPv4 or IPv6 address: no look-up
    std::string Name;                  // otherwise the host name (ASCII), looked up at each run
};

// ServerAddress as read: its entries in the order written, or what is wrong with it.
struct ServerAddressReading {
    std::vector<ServerEntry> Entries;  // empty when Problem is set
    std::wstring Problem;              // empty when the setting is well formed
};

// Reads ServerAddress: one or more entries separated by commas, blanks around each ignored. An
// entry is an IPv4 address in strict dotted decimal, an IPv6 address bare ("2001:db8::5") or in
// brackets ("[::1]"), or a host name of letters, digits and hyphens in labels joined by "." (at
// most 253 characters, labels of at most 63, not starting or ending with a hyphen, a last label
// that is not all digits so that no malformed number is taken for a name, one final "." allowed).
// Malformed, with Problem saying why in plain words: an empty setting or entry, a port
// ("host:21", "[::1]:21"), a URL ("ftp://host"), a name too long for DNS, any other character,
// more than kMaxServerEntries entries, and a user name or password before "@" ("user:pw@host",
// "ftp://user:pw@host", "https://user:pw@host/"), which the problem never repeats: it names that
// entry by what follows its last "@" only (ShownServerAddress). Never raises but std::bad_alloc.
[[nodiscard]] ServerAddressReading ReadServerAddress(std::wstring_view setting);

// What may be shown of a ServerAddress text: the text itself, or, when it holds an "@", "...@"
// and what follows its last "@" only, since what stands before may be a password (which may hold
// commas and "@" itself).
[[nodiscard]] std::wstring ShownServerAddress(std::wstring_view text);

}  // namespace kestrin
