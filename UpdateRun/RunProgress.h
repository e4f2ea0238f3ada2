#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

namespace kestrin {

// What a run tells whoever shows it while it lasts, and how that one asks it to stop. The run
// calls it on the run's own thread.
class RunProgress {
  public:
    virtual ~RunProgress() = default;

    // The download is under way: `arrived` bytes so far, of `total` when the server announced
    // the size. Told in order, never with more than `total`; (0, none) when the walk over the
    // servers begins, before anything is known.
    virtual void Arrived(std::uint64_t arrived, std::optional<std::uint64_t> total) = 0;

    // Asked for once the run is to end early (the window is closing): the run then starts no
    // further step, leaves the walk's pauses and every wait on the network (a look-up, a
    // connection, a handshake, a reply, the download) at once, and leaves nothing unverified
    // behind.
    [[nodiscard]] virtual std::stop_token Stop() const noexcept = 0;

    [[nodiscard]] bool Cancelled() const noexcept { return Stop().stop_requested(); }
};

}  // namespace kestrin
