#include "Platform/Http/BodyCopy.h"

#include <algorithm>
#include <memory>
#include <string>

#include "Platform/Http/HttpError.h"
#include "Platform/Net/Socket.h"

namespace kestrin {
namespace {

// One buffer for the whole copy, so memory does not grow with the file (the size the FTP
// client measured fastest).
constexpr std::size_t kCopyBufferSize = 1024 * 1024;

[[noreturn]] void CopyFailure(std::wstring message, unsigned long osError = 0) {
    throw HttpError(std::move(message), HttpFailureKind::Fetch, 0, osError);
}

}  // namespace

std::uint64_t CopyIntoFile(Transport& source, NewFile& file, const CopyBounds& bounds, int waitMs,
                           Deadline end, std::optional<std::uint64_t> total,
                           const CopyProgress& progress) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    const bool floor = bounds.MinRate.Bytes > 0 && bounds.MinRate.WindowMs > 0;
    Deadline windowEnd = floor ? DeadlineAfter(bounds.MinRate.WindowMs) : Deadline::max();
    std::uint64_t inWindow = 0;
    std::uint64_t copied = 0;
    Deadline waitEnd = DeadlineAfter(waitMs);
    for (;;) {
        std::size_t got = 0;
        try {
            got =
                source.Receive(buffer.get(), kCopyBufferSize, std::min({waitEnd, windowEnd, end}));
            if (got == 0) {
                return copied;
            }
        } catch (const SocketError& error) {
            // A wait cut short by the end of a rate window goes on once the window is judged.
            const Deadline now = SteadyClock::now();
            if (!error.TimedOut() || (now >= waitEnd && now < end)) {
                CopyFailure(L"Receiving the file failed: " + error.Message(), error.OsError());
            }
        }
        if (got > 0) {
            const std::uint64_t room = bounds.MaxBytes - copied;
            try {
                file.Write(buffer.get(),
                           static_cast<std::size_t>(std::min<std::uint64_t>(got, room)));
            } catch (const EInOutError& error) {
                throw HttpError(L"Cannot write the local file: " + error.Message(),
                                HttpFailureKind::Request, 0, error.ErrorCode());
            }
            if (got > room) {
                CopyFailure(L"The file is larger than " + std::to_wstring(bounds.MaxBytes) +
                            L" bytes");
            }
            copied += got;
            inWindow += got;
            waitEnd = DeadlineAfter(waitMs);
            if (progress) {
                progress(copied, total);
            }
        }
        const Deadline now = SteadyClock::now();
        if (now >= end) {
            CopyFailure(L"The transfer took longer than its bound");
        }
        if (now >= windowEnd) {
            if (inWindow < bounds.MinRate.Bytes) {
                CopyFailure(L"The transfer is too slow: fewer than " +
                            std::to_wstring(bounds.MinRate.Bytes) + L" bytes arrived within " +
                            std::to_wstring(bounds.MinRate.WindowMs) + L" ms");
            }
            inWindow = 0;
            windowEnd = DeadlineAfter(bounds.MinRate.WindowMs);
        }
    }
}

}  // namespace kestrin
