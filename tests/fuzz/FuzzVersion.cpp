// Fuzzes the version resource's reader with a program file as raw bytes: it must never read
// outside the file, read more than the headers, the directories on its way and one bounded
// resource, or report a version it did not find. The input is also read as a version's text
// (ParseVersion), whose result must survive its own text form.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "Platform/Os/VersionResource.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using kestrin::fuzz::Check;

// The input as a file, every read checked against its size and counted.
class CheckedBytes final : public kestrin::ByteSource {
  public:
    explicit CheckedBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes), memory_(bytes) {}
    [[nodiscard]] std::uint64_t Size() const override { return bytes_.size(); }
    [[nodiscard]] bool ReadAt(std::uint64_t offset, void* out, std::size_t count) const override {
        Check(offset <= bytes_.size() && count <= bytes_.size() - offset,
              "a read outside the file");
        read_ += count;
        return memory_.ReadAt(offset, out, count);
    }
    [[nodiscard]] std::uint64_t Read() const { return read_; }

  private:
    std::span<const std::uint8_t> bytes_;
    kestrin::MemoryBytes memory_;
    mutable std::uint64_t read_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const CheckedBytes file(bytes);
    const kestrin::VersionResourceInfo info = kestrin::ReadVersionResource(file);
    // Headers (64 + 24 + the optional header + 4096 sections of 40 bytes), three directories of
    // at most 65535 * 2 entries of 8 bytes, a data entry and one resource.
    constexpr std::uint64_t kBound =
        64 + 24 + 0xFFFF + 4096 * 40 + 3 * (16 + 2 * 0xFFFF * 8) + 16 + 0xFFFF;
    Check(file.Read() <= kBound, "read more than the reader's bound");
    if (info.State != kestrin::VersionResourceState::Found) {
        Check(info.Version == kestrin::FileVersion{}, "a version without a resource");
        Check(!info.OriginalFilename.has_value(), "a name without a resource");
    } else if (info.OriginalFilename) {
        Check(info.OriginalFilename->size() <= kestrin::kMaxVersionResourceBytes / 2,
              "a name longer than its resource");
    }

    std::wstring text;
    for (std::size_t i = 0; i < size && i < 64; ++i) {
        text.push_back(static_cast<wchar_t>(data[i]));
    }
    if (const std::optional<kestrin::FileVersion> version = kestrin::ParseVersion(text)) {
        const std::optional<kestrin::FileVersion> again =
            kestrin::ParseVersion(kestrin::FormatVersion(*version));
        Check(again && *again == *version, "a version that its own text does not give back");
    }
    return 0;
}
