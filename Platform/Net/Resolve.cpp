/*
 * Turns a host name into addresses a server could have, and bounds a wait that getaddrinfo itself
 * does not bound. LookUpHostWithin runs the look-up on a detached thread, which hands its result
 * over in a LookUpState; the caller wakes on the result, the deadline or a stop. What comes back
 * goes through ServerAnswers, which drops the addresses NoServerReason objects to. SharedLookUps
 * puts one time budget around a series of such calls and passes each of them the smaller of that
 * budget and its own deadline.
 */
#include "Platform/Net/Resolve.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Platform/Net/SocketOs.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

// What a look-up's worker hands back. Shared by the waiting caller and the worker, so that it
// lives as long as the longer of the two.
struct LookUpState {
    std::mutex Lock;
    std::condition_variable_any Done;
    // Set under Lock once the other fields are filled, and tested by the wait, so a worker that is
    // done before the caller starts waiting is not missed.
    bool Finished = false;
    std::vector<IpAddress> Addresses;
    std::wstring Error;  // why it failed; empty when it did not
    unsigned long OsError = 0;
};

// Frees getaddrinfo's list.
struct AddressListDeleter {
    void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

// The addresses of `answers` that a server can have; when none is left, raises naming the first
// few that were dropped and why.
std::vector<IpAddress> ServerAnswers(std::vector<IpAddress> answers) {
    std::wstring dropped;
    // Goes up for each dropped address, though only the first four get into the message: of six
    // link-local answers, four are named.
    int named = 0;
    std::vector<IpAddress> kept;
    for (const IpAddress& address : answers) {
        const wchar_t* reason = NoServerReason(address);
        if (reason == nullptr) {
            kept.push_back(address);
        } else if (++named <= 4) {
            dropped +=
                (named == 1 ? L"" : L", ") + Utf8ToWide(FormatIp(address)) + L" (" + reason + L")";
        }
    }
    // With nothing dropped, an empty input comes back empty instead of raising. LookUpHostWithin
    // has by then reported a look-up without addresses as an error of its own.
    if (kept.empty() && !dropped.empty()) {
        throw SocketError(L"The name gives no address a server can have: " + dropped, 0, false);
    }
    return kept;
}

}  // namespace

const wchar_t* NoServerReason(const IpAddress& address) noexcept {
    const auto& b = address.Bytes;
    bool v4 = address.Family == IpFamily::V4;
    std::size_t at = 0;
    if (!v4) {
        // ::ffff:a.b.c.d carries an IPv4 address, which the system connects to as such.
        const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
                            b[10] == 0xFF && b[11] == 0xFF;
        if (mapped) {
            v4 = true;
            at = 12;
        }
    }
    if (v4) {
        const std::uint8_t first = b[at];
        if (first == 0) {
            return L"unspecified";
        }
        if (first == 255 && b[at + 1] == 255 && b[at + 2] == 255 && b[at + 3] == 255) {
            return L"broadcast";
        }
        if (first >= 224 && first <= 239) {
            return L"multicast";
        }
        if (first == 169 && b[at + 1] == 254) {
            return L"link-local";
        }
        return nullptr;
    }
    if (std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; })) {
        return L"unspecified";
    }
    if (b[0] == 0xFF) {
        return L"multicast";
    }
    // The prefix is ten bits long, so the mask keeps the top two bits of the second byte: fe80 to
    // febf match, while fec0 leaves 0xC0 and does not.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) {
        return L"link-local";
    }
    return nullptr;
}

std::vector<IpAddress> LookUpHostNow(const std::string& name) {
    // Winsock fails getaddrinfo until it has been started.
    os::StartSockets();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type and protocol, getaddrinfo may list the same address once for each type
    // it knows.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    const std::unique_ptr<addrinfo, AddressListDeleter> list(found);
    if (result != 0) {
        throw SocketError(L"The name did not resolve (error " + std::to_wstring(result) + L")",
                          static_cast<unsigned long>(result), false);
    }
    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        IpAddress address;
        // The length is compared before the copy, so that memcpy stays within the entry. Entries
        // of other families, or too short for their own, are skipped.
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in v4{};
            std::memcpy(&v4, entry->ai_addr, sizeof(v4));
            std::memcpy(address.Bytes.data(), &v4.sin_addr, 4);
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 v6{};
            std::memcpy(&v6, entry->ai_addr, sizeof(v6));
            address.Family = IpFamily::V6;
            std::memcpy(address.Bytes.data(), &v6.sin6_addr, 16);
        } else {
            continue;
        }
        // Searching the list instead of sorting it keeps the system's order of preference; the
        // first of equal addresses stays.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
        }
    }
    if (addresses.empty()) {
        throw SocketError(L"The name did not resolve: it has no address", 0, false);
    }
    return addresses;
}

std::vector<IpAddress> LookUpHostWithin(const HostLookUp& lookUp, const std::string& name,
                                        Deadline deadline, const std::stop_token& stop) {
    // Tested before the thread is started, so a stop already asked for costs no look-up.
    if (stop.stop_requested()) {
        RaiseStopped(L"Looking up the name");
    }
    auto state = std::make_shared<LookUpState>();
    try {
        // The worker owns copies of the look-up, the name and the state: the caller may be gone
        // long before a look-up that hangs returns.
        std::thread([state, lookUp, name] {
            std::vector<IpAddress> addresses;
            std::wstring error;
            unsigned long osError = 0;
            // An exception that left the thread's function would end the process, so whatever the
            // look-up throws is turned into a text and a code for the caller to raise again.
            try {
                addresses = lookUp(name);
                if (addresses.empty()) {
                    error = L"The name did not resolve: it has no address";
                }
            } catch (const SocketError& failure) {
                error = failure.Message();
                osError = failure.OsError();
            } catch (...) {
                error = L"The server name could not be looked up";
            }
            // Taken only after the look-up has returned: a wait that ends at its deadline must get
            // Lock back first, and would hang with the look-up if the worker held it meanwhile.
            const std::lock_guard lock(state->Lock);
            state->Addresses = std::move(addresses);
            state->Error = std::move(error);
            state->OsError = osError;
            state->Finished = true;
            state->Done.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        throw SocketError(L"Cannot start the name look-up",
                          static_cast<unsigned long>(error.code().value()), false);
    }
    std::unique_lock lock(state->Lock);
    // Gives the last value of the test, so a result that is in wins even if the deadline has
    // passed or a stop has come. False leaves two causes, told apart by the token.
    if (!state->Done.wait_until(lock, stop, deadline, [&] { return state->Finished; })) {
        if (stop.stop_requested()) {
            RaiseStopped(L"Looking up the name");
        }
        throw SocketError(L"The name's look-up gave no answer in time", 0, true);
    }
    // The text marks the failure, not OsError, which is 0 for an answer without addresses.
    if (!state->Error.empty()) {
        throw SocketError(state->Error, state->OsError, false);
    }
    // Moving out of the shared state is fine here: the worker writes it once, before Finished, and
    // does not read it again.
    return ServerAnswers(std::move(state->Addresses));
}

// An empty `lookUp` stands for LookUpHostNow. A negative bound becomes 0, with which the first
// LookUp already raises a time-out.
SharedLookUps::SharedLookUps(HostLookUp lookUp, std::chrono::milliseconds bound,
                             std::stop_token stop)
    : lookUp_(lookUp ? std::move(lookUp) : HostLookUp(LookUpHostNow)),
      left_(std::max(bound, std::chrono::milliseconds(0))),
      stop_(std::move(stop)) {}

std::vector<IpAddress> SharedLookUps::LookUp(const std::string& name, Deadline deadline) {
    if (left_ <= std::chrono::milliseconds(0)) {
        throw SocketError(L"Not looked up: the look-ups had used their time", 0, true);
    }
    const auto started = SteadyClock::now();
    // Counts whole milliseconds, rounded down: with 500 ms left, a look-up of 120.7 ms leaves 380,
    // and one below 1 ms costs nothing.
    const auto spend = [&] {
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
        left_ = std::max(left_ - spent, std::chrono::milliseconds(0));
    };
    try {
        // With 300 ms left and a deadline 5 s away, the wait ends after 300 ms. The default
        // deadline, Deadline::max(), leaves the budget as the only bound.
        std::vector<IpAddress> addresses =
            LookUpHostWithin(lookUp_, name, std::min(deadline, started + left_), stop_);
        spend();
        return addresses;
    } catch (...) {
        // Failures are charged as well: a name that uses up the budget without an answer leaves 0,
        // and later names are then refused without a thread being started.
        spend();
        throw;
    }
}

}  // namespace kestrin
