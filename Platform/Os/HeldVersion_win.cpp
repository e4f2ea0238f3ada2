/*
 * Reads a file's version resource through an already open handle by wrapping the handle as a byte
 * source for the portable parser, so the path is not opened again.
 */
#include <windows.h>

#include "Platform/Os/Authenticode.h"

namespace kestrin {
namespace {

// The held file's bytes, read at explicit offsets through its handle.
class HeldBytes final : public ByteSource {
  public:
    HeldBytes(HANDLE file, std::uint64_t size) noexcept : file_(file), size_(size) {}
    [[nodiscard]] std::uint64_t Size() const override { return size_; }
    [[nodiscard]] bool ReadAt(std::uint64_t offset, void* out, std::size_t count) const override {
        auto* into = static_cast<unsigned char*>(out);
        while (count > 0) {
            OVERLAPPED at{};
            // The 64-bit offset is split into two halves: 0x100000010 gives Offset 0x10 and
            // OffsetHigh 1.
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            const DWORD chunk = count > 0x100000 ? 0x100000 : static_cast<DWORD>(count);
            DWORD read = 0;
            // Reading zero bytes while some are still wanted counts as failure; otherwise the loop
            // would never end.
            if (!ReadFile(file_, into, chunk, &read, &at) || read == 0) {
                return false;
            }
            into += read;
            offset += read;
            count -= read;
        }
        return true;
    }

  private:
    HANDLE file_;
    std::uint64_t size_;
};

}  // namespace

VersionResourceInfo ReadVersionOfHeld(const FileHandle& file) {
    LARGE_INTEGER size{};
    // An empty handle or unknown size reports Damaged, not None.
    if (!file || !GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0) {
        VersionResourceInfo damaged;
        damaged.State = VersionResourceState::Damaged;
        return damaged;
    }
    return ReadVersionResource(HeldBytes(file.Get(), static_cast<std::uint64_t>(size.QuadPart)));
}

}  // namespace kestrin
