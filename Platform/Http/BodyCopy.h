#pragma once

// The bounded copy of a download into its file, for the web client. The bounds are the FTP
// client's (size, pace, total time); this is the one place the web client copies a body, to be
// replaced by the copy that every source shares.
#include <cstdint>
#include <functional>
#include <optional>

#include "Platform/File/File.h"
#include "Platform/Ftp/FtpClient.h"
#include "Platform/Net/Transport.h"

namespace kestrin {

// The bounds of one copy.
struct CopyBounds {
    std::uint64_t MaxBytes = kMaxTransferBytes;  // a longer file fails
    TransferRateFloor MinRate;                   // each window must bring this much
};

// Told how far the copy is: the bytes so far and, where known, the whole size.
using CopyProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// Copies `source` into `file` until it ends (Receive returns 0), within `bounds`, `waitMs` for
// each wait for data and `end` for all of it, and returns the bytes copied. What arrived within the
// bounds stays in the file whatever happens. Raises HttpError (Fetch) when a bound is passed or the
// stream fails, (Request) when the file cannot be written; an HttpError of `source` passes through.
std::uint64_t CopyIntoFile(Transport& source, NewFile& file, const CopyBounds& bounds, int waitMs,
                           Deadline end, std::optional<std::uint64_t> total,
                           const CopyProgress& progress);

}  // namespace kestrin
