#pragma once

// The copy of a download's stream into its file, within the bounds every source of the update
// program shares: the size, the pace and the total time of a transfer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Exception.h"
#include "Platform/Net/Transport.h"

namespace kestrin {

class NewFile;

// No Windows program file can be larger than 4 GiB: a longer download is not the update program.
inline constexpr std::uint64_t kMaxTransferBytes = std::uint64_t{4} << 30;

// The longest one download may last, in milliseconds: four hours. The update program is a few
// hundred MiB at most, and 4 hours carry 1 GiB at 600 kbit/s, a poor rural or mobile line, with
// room to spare; a server that drips just above the rate floor below is stopped within an
// afternoon instead of keeping the window up for months.
inline constexpr int kMaxTransferMs = 4 * 60 * 60 * 1000;

// The least a transfer must deliver in each window of time, so that a server that trickles a
// byte now and then cannot hold the caller for ever.
struct TransferRateFloor {
    std::uint64_t Bytes = 16 * 1024;  // 0: no floor
    int WindowMs = 60000;             // 0 or less: no floor
};

// The bounds of one copy.
struct CopyBounds {
    // The whole file, the bytes already there (see CopyIntoFile's offset) included.
    std::uint64_t MaxBytes = kMaxTransferBytes;
    // Counted in consecutive windows from the first wait for data, over the bytes of this copy.
    TransferRateFloor MinRate{};
    // Each wait for data, anew after every arrival.
    int WaitTimeoutMs = 60000;
    // When all the data must have arrived, and MaxTransferMs, the bound it came from, for the
    // message.
    Deadline End = Deadline::max();
    int MaxTransferMs = kMaxTransferMs;
};

// How far a download has come: the bytes in the file so far and, when the server announced it,
// the size of the whole file. Called after each buffer written (and once at the start with the
// offset), in the caller's thread; never with more bytes than Total says while Total has a value.
// Whatever it raises ends the copy as a failure of the copy.
using CopyProgress = std::function<void(std::uint64_t arrived, std::optional<std::uint64_t> total)>;

// Raised when a copy fails: the stream failed or timed out, the file could not be written, a bound
// was exceeded, or the end does not match the announced size. The message names what failed; the
// OS error code is kept (0 when there was none).
class TransferError : public Exception {
  public:
    TransferError(std::wstring message, unsigned long osError)
        : Exception(std::move(message)), osError_(osError) {}
    [[nodiscard]] const wchar_t* ClassName() const noexcept override { return L"ETransferError"; }
    [[nodiscard]] unsigned long OsError() const noexcept { return osError_; }

  private:
    unsigned long osError_;
};

// What a copy ended with.
struct CopyEnd {
    std::uint64_t Bytes = 0;  // in the file at the end, the offset included
    bool Confirmed = true;    // the stream's own end was confirmed (Transport::EndConfirmed)
};

// Reads `from` until it ends and writes every byte through `into`, the handle that later
// identifies the file, within `bounds`. `offset` is how many bytes the file already holds (a
// resumed download; 0 for a new one), and `announced` the size of the whole file as the server
// announced it, when it did; both only count towards MaxBytes and the progress. What arrived
// within the bounds stays in the file whatever happens. Raises TransferError.
CopyEnd CopyIntoFile(Transport& from, NewFile& into, const CopyBounds& bounds,
                     std::uint64_t offset = 0, std::optional<std::uint64_t> announced = {},
                     const CopyProgress& progress = {});

// Judges the end of a copy against the size the server announced, once the source is sure the
// transfer is over: a stream whose end was not confirmed (a secure session cut off without the
// peer's close) may have been cut anywhere, so it counts only when exactly the announced size
// arrived. Raises TransferError with `unconfirmedEnd` as the message otherwise.
void JudgeEnd(const CopyEnd& end, std::optional<std::uint64_t> announced,
              const wchar_t* unconfirmedEnd);

}  // namespace kestrin
