#include "Platform/Transfer/BoundedCopy.h"

#include <algorithm>
#include <memory>

#include "Platform/File/File.h"
#include "Platform/Net/Socket.h"

namespace kestrin {
namespace {

// The data of a transfer passes through one buffer of this size, so memory does not grow with
// the file. Measured with 1 GiB on loopback: 64 KiB and 256 KiB cost more time and CPU (64 KiB a
// third more CPU), 4 MiB was no faster than 1 MiB and nearly doubled the peak memory of the
// whole program (6.7 MiB against 3.7 MiB).
constexpr std::size_t kTransferBufferSize = 1024 * 1024;

// Counts what arrives in consecutive windows of time and fails a window that brought less than
// the floor. Without a floor it never fails.
class RateFloorCheck {
  public:
    explicit RateFloorCheck(const TransferRateFloor& floor)
        : floor_(floor),
          windowEnd_(floor.Bytes > 0 && floor.WindowMs > 0 ? DeadlineAfter(floor.WindowMs)
                                                           : Deadline::max()) {}

    // When the current window ends: no wait for data may go beyond it unchecked.
    [[nodiscard]] Deadline WindowEnd() const noexcept { return windowEnd_; }

    // Counts `bytes` that just arrived (0 after a wait that ended without data). Once the window
    // is over, raises when it brought too little, and otherwise starts the next one, from now:
    // time the client itself spent elsewhere never counts against the server.
    void Count(std::uint64_t bytes) {
        inWindow_ += bytes;
        if (SteadyClock::now() < windowEnd_) {
            return;
        }
        if (inWindow_ < floor_.Bytes) {
            throw TransferError(L"The transfer is too slow: fewer than " +
                                    std::to_wstring(floor_.Bytes) + L" bytes arrived within " +
                                    std::to_wstring(floor_.WindowMs) + L" ms",
                                0);
        }
        inWindow_ = 0;
        windowEnd_ = DeadlineAfter(floor_.WindowMs);
    }

  private:
    TransferRateFloor floor_;
    Deadline windowEnd_;
    std::uint64_t inWindow_ = 0;
};

// The progress of `arrived` bytes: the announced total only while it still holds (a server that
// sends more than it announced was wrong about the size, and a total below what arrived would
// show more than the whole).
void Report(const CopyProgress& progress, std::uint64_t arrived,
            std::optional<std::uint64_t> announced) {
    if (progress) {
        progress(arrived, announced && arrived <= *announced ? announced : std::nullopt);
    }
}

}  // namespace

CopyEnd CopyIntoFile(Transport& from, NewFile& into, const CopyBounds& bounds, std::uint64_t offset,
                     std::optional<std::uint64_t> announced, const CopyProgress& progress) {
    if (offset > bounds.MaxBytes) {
        throw TransferError(
            L"The file is larger than " + std::to_wstring(bounds.MaxBytes) + L" bytes", 0);
    }
    const auto buffer = std::make_unique_for_overwrite<char[]>(kTransferBufferSize);
    RateFloorCheck rate(bounds.MinRate);
    std::uint64_t total = offset;
    Report(progress, total, announced);
    Deadline waitEnd = DeadlineAfter(bounds.WaitTimeoutMs);
    for (;;) {
        std::size_t got = 0;
        try {
            got = from.Receive(buffer.get(), kTransferBufferSize,
                               std::min({waitEnd, rate.WindowEnd(), bounds.End}));
            if (got == 0) {
                return {total, from.EndConfirmed()};
            }
        } catch (const SocketError& error) {
            // A wait cut short by the end of a window goes on once the window has passed; one cut
            // short by the end of the whole transfer fails below.
            const Deadline now = SteadyClock::now();
            if (!error.TimedOut() || (now >= waitEnd && now < bounds.End)) {
                throw TransferError(L"Receiving the file failed: " + error.Message(),
                                    error.OsError());
            }
        }
        if (got > 0) {
            const std::uint64_t room = bounds.MaxBytes - total;
            try {
                into.Write(buffer.get(),
                           static_cast<std::size_t>(std::min<std::uint64_t>(got, room)));
            } catch (const EInOutError& error) {
                throw TransferError(L"Cannot write the local file: " + error.Message(),
                                    error.ErrorCode());
            }
            if (got > room) {
                throw TransferError(
                    L"The file is larger than " + std::to_wstring(bounds.MaxBytes) + L" bytes", 0);
            }
            total += got;
            Report(progress, total, announced);
            waitEnd = DeadlineAfter(bounds.WaitTimeoutMs);
        }
        // Data that keeps coming, however slowly, never ends a wait: the whole is bounded too.
        if (SteadyClock::now() >= bounds.End) {
            throw TransferError(
                L"The transfer took longer than " + std::to_wstring(bounds.MaxTransferMs) + L" ms",
                0);
        }
        rate.Count(got);
    }
}

void JudgeEnd(const CopyEnd& end, std::optional<std::uint64_t> announced,
              const wchar_t* unconfirmedEnd) {
    if (!end.Confirmed && (!announced || *announced != end.Bytes)) {
        throw TransferError(unconfirmedEnd, 0);
    }
}

}  // namespace kestrin
