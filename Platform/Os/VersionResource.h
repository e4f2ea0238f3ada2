#pragma once

// The version resource of a program file (the fixed file information and the string
// OriginalFilename), read from the file's bytes alone: the PE headers, the section table and the
// resource directory are parsed here, every offset checked against the file before it is used,
// so that a damaged or hostile file gives "damaged", never a read outside it. Portable.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin {

// A file version of four 16-bit parts, most significant first, as VS_FIXEDFILEINFO holds it.
struct FileVersion {
    std::array<std::uint16_t, 4> Parts{};

    friend auto operator<=>(const FileVersion&, const FileVersion&) = default;
};

// "a.b.c.d".
[[nodiscard]] std::wstring FormatVersion(const FileVersion& version);

// "a", "a.b", "a.b.c" or "a.b.c.d", each part 0 to 65535 in decimal digits; the missing parts are
// 0. No value for anything else (a blank, a sign, an empty part, five parts).
[[nodiscard]] std::optional<FileVersion> ParseVersion(std::wstring_view text);

// Random access to the bytes of a file of a known size. ReadAt gives false when the bytes cannot
// be read, which the reader takes for a damaged file.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    [[nodiscard]] virtual std::uint64_t Size() const = 0;
    [[nodiscard]] virtual bool ReadAt(std::uint64_t offset, void* out, std::size_t count) const = 0;
};

// Bytes in memory as a ByteSource.
class MemoryBytes final : public ByteSource {
  public:
    explicit MemoryBytes(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
    [[nodiscard]] std::uint64_t Size() const override { return bytes_.size(); }
    [[nodiscard]] bool ReadAt(std::uint64_t offset, void* out, std::size_t count) const override;

  private:
    std::span<const std::uint8_t> bytes_;
};

enum class VersionResourceState {
    Found,    // a version resource with its fixed file information
    None,     // a program file without a version resource
    Damaged,  // not a program file, or its headers, resource directory or version resource are
              // malformed or point outside the file
};

struct VersionResourceInfo {
    VersionResourceState State = VersionResourceState::None;
    FileVersion Version{};  // when Found: the file version (dwFileVersionMS, dwFileVersionLS)
    // When Found and the first string table names one: OriginalFilename, as written.
    std::optional<std::wstring> OriginalFilename{};
};

// The largest version resource read: a VS_VERSIONINFO's own length field is 16 bits.
inline constexpr std::size_t kMaxVersionResourceBytes = 0xFFFF;

// The version resource (type 16, the first name and language) of the program file `file`.
// Reads at most the headers, the resource directory's entries on the way and the resource
// itself. Never raises but std::bad_alloc.
[[nodiscard]] VersionResourceInfo ReadVersionResource(const ByteSource& file);

}  // namespace kestrin
