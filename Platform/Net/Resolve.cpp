/*
 * Resolves a host name to addresses, with a time limit laid over a system call that has none. The
 * blocking look-up turns getaddrinfo's list into addresses without duplicates. The bounded one
 * runs whichever look-up it is given on a detached thread and waits on a condition variable; the
 * result or the error text comes back through a state block that both threads share. Exceptions do
 * not cross the thread boundary: the worker stores them as text and code, and the caller raises
 * them anew.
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
    // Guards the other fields, which the worker fills in one go before it sets Finished.
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    std::vector<IpAddress> Addresses;
    std::wstring Error;  // why it failed; empty when it did not
    unsigned long OsError = 0;
};

// Frees getaddrinfo's list.
struct AddressListDeleter {
    void operator()(addrinfo* list) const noexcept { freeaddrinfo(list); }
};

}  // namespace

std::vector<IpAddress> LookUpHostNow(const std::string& name) {
    os::StartSockets();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    // Takes ownership before the result is looked at, so the list is freed on each way out,
    // exceptions included.
    const std::unique_ptr<addrinfo, AddressListDeleter> list(found);
    if (result != 0) {
        throw SocketError(
            L"The server name has no address (error " + std::to_wstring(result) + L")",
            static_cast<unsigned long>(result), false);
    }
    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        IpAddress address;
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            // Copied into a local structure because the system hands out a generic sockaddr
            // pointer; the length test above makes sure that the whole structure is there to copy.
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
        // A linear search keeps the system's order of preference, which a sorted set would lose.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
        }
    }
    if (addresses.empty()) {
        throw SocketError(L"The server name has no address", 0, false);
    }
    return addresses;
}

std::vector<IpAddress> LookUpHostWithin(const HostLookUp& lookUp, const std::string& name,
                                        Deadline deadline) {
    // Held by shared_ptr: when the wait times out and this function raises, the worker still has a
    // valid state to write to.
    auto state = std::make_shared<LookUpState>();
    try {
        // The worker owns copies of the look-up, the name and the state: the caller may be gone
        // long before a look-up that hangs returns.
        std::thread([state, lookUp, name] {
            std::vector<IpAddress> addresses;
            std::wstring error;
            unsigned long osError = 0;
            try {
                addresses = lookUp(name);
                if (addresses.empty()) {
                    error = L"The server name has no address";
                }
            } catch (const SocketError& failure) {
                error = failure.Message();
                osError = failure.OsError();
            } catch (...) {
                // Nothing may escape from the thread function, since an uncaught exception there
                // ends the whole process.
                error = L"The server name could not be looked up";
            }
            // Taken only after the look-up has returned, so a slow look-up does not keep the
            // caller from waking at its deadline.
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
    // The predicate covers a worker that finished before the wait began, as well as spurious
    // wake-ups.
    if (!state->Done.wait_until(lock, deadline, [&] { return state->Finished; })) {
        throw SocketError(L"Looking up the server name: the time-out expired", 0, true);
    }
    // A non-empty text is the sole mark of failure, so a path in the worker that fails has to set
    // one.
    if (!state->Error.empty()) {
        throw SocketError(state->Error, state->OsError, false);
    }
    return std::move(state->Addresses);
}

}  // namespace kestrin
