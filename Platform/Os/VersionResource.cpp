#include "Platform/Os/VersionResource.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kestrin {
namespace {

constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BDu;
constexpr std::uint32_t kVersionResourceType = 16;  // RT_VERSION
constexpr std::size_t kFixedFileInfoBytes = 52;     // sizeof(VS_FIXEDFILEINFO)
// More sections than this is no program file that a linker makes (the format allows 96 in
// older loaders; 65535 is the field's bound).
constexpr std::uint32_t kMaxSections = 4096;

std::uint16_t U16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t U32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads `count` bytes at `offset` into `out`; false when any of them lies outside the file.
bool Read(const ByteSource& file, std::uint64_t offset, std::size_t count,
          std::vector<std::uint8_t>& out) {
    const std::uint64_t size = file.Size();
    if (offset > size || count > size - offset) {
        return false;
    }
    out.resize(count);
    return count == 0 || file.ReadAt(offset, out.data(), count);
}

struct Section {
    std::uint32_t VirtualAddress = 0;
    std::uint32_t RawSize = 0;
    std::uint32_t RawOffset = 0;
};

// Where the `count` bytes at `rva` lie in the file: only bytes that a section's raw data holds
// count, so that a range reaching past its section, or into bytes that only exist once loaded,
// gives no value.
std::optional<std::uint64_t> FileOffsetOf(const std::vector<Section>& sections, std::uint32_t rva,
                                          std::uint64_t count) {
    for (const Section& section : sections) {
        if (rva < section.VirtualAddress) {
            continue;
        }
        const std::uint64_t into = rva - section.VirtualAddress;
        if (into < section.RawSize && count <= section.RawSize - into) {
            return static_cast<std::uint64_t>(section.RawOffset) + into;
        }
    }
    return std::nullopt;
}

// The resource directory as the headers place it: its start in the file and how many bytes of
// it may be read from there.
struct ResourceArea {
    std::uint64_t Start = 0;
    std::uint64_t Size = 0;
};

enum class Found { Yes, No, Damaged };

// Reads the PE headers and the section table; the resource directory when there is one.
Found LocateResources(const ByteSource& file, std::vector<Section>& sections, ResourceArea& area) {
    std::vector<std::uint8_t> bytes;
    if (!Read(file, 0, 64, bytes) || bytes[0] != 'M' || bytes[1] != 'Z') {
        return Found::Damaged;
    }
    const std::uint32_t pe = U32(&bytes[0x3C]);
    if (!Read(file, pe, 24, bytes) || std::memcmp(bytes.data(), "PE\0\0", 4) != 0) {
        return Found::Damaged;
    }
    const std::uint16_t sectionCount = U16(&bytes[6]);
    const std::uint16_t optionalSize = U16(&bytes[20]);
    const std::uint64_t optionalStart = static_cast<std::uint64_t>(pe) + 24;
    if (sectionCount > kMaxSections || !Read(file, optionalStart, optionalSize, bytes) ||
        optionalSize < 2) {
        return Found::Damaged;
    }
    const std::uint16_t magic = U16(&bytes[0]);
    std::size_t countAt = 0;
    if (magic == 0x10B) {
        countAt = 92;  // PE32
    } else if (magic == 0x20B) {
        countAt = 108;  // PE32+
    } else {
        return Found::Damaged;
    }
    if (optionalSize < countAt + 4) {
        return Found::Damaged;
    }
    const std::uint32_t directories = U32(&bytes[countAt]);
    const std::size_t resourceAt = countAt + 4 + 2 * 8;  // the third data directory
    const bool hasResources = directories > 2 && optionalSize >= resourceAt + 8;
    const std::uint32_t resourceRva = hasResources ? U32(&bytes[resourceAt]) : 0;
    const std::uint32_t resourceSize = hasResources ? U32(&bytes[resourceAt + 4]) : 0;

    if (!Read(file, optionalStart + optionalSize, static_cast<std::size_t>(sectionCount) * 40,
              bytes)) {
        return Found::Damaged;
    }
    sections.clear();
    for (std::size_t i = 0; i < sectionCount; ++i) {
        const std::uint8_t* entry = &bytes[i * 40];
        sections.push_back(Section{U32(entry + 12), U32(entry + 16), U32(entry + 20)});
    }
    if (resourceRva == 0 || resourceSize == 0) {
        return Found::No;
    }
    // The directory's own size may be given short or long; what is read of it must lie in its
    // section's raw data and in the file.
    const std::optional<std::uint64_t> start = FileOffsetOf(sections, resourceRva, 16);
    if (!start) {
        return Found::Damaged;
    }
    std::uint64_t room = 0;
    for (const Section& section : sections) {
        if (resourceRva >= section.VirtualAddress &&
            resourceRva - section.VirtualAddress < section.RawSize) {
            room = section.RawSize - (resourceRva - section.VirtualAddress);
            break;
        }
    }
    area.Start = *start;
    area.Size = std::min<std::uint64_t>({room, resourceSize, file.Size() - *start});
    return Found::Yes;
}

// One entry of a resource directory: its name or ID and where it leads (relative to the area).
struct Entry {
    std::uint32_t Name = 0;
    std::uint32_t Target = 0;
};

// The entries of the resource directory at `offset` of `area`; false when it does not fit.
bool DirectoryAt(const ByteSource& file, const ResourceArea& area, std::uint32_t offset,
                 std::vector<Entry>& entries) {
    std::vector<std::uint8_t> bytes;
    if (offset > area.Size || area.Size - offset < 16 ||
        !Read(file, area.Start + offset, 16, bytes)) {
        return false;
    }
    const std::uint64_t count = static_cast<std::uint64_t>(U16(&bytes[12])) + U16(&bytes[14]);
    if (count * 8 > area.Size - offset - 16 ||
        !Read(file, area.Start + offset + 16, static_cast<std::size_t>(count * 8), bytes)) {
        return false;
    }
    entries.clear();
    for (std::size_t i = 0; i < count; ++i) {
        entries.push_back(Entry{U32(&bytes[i * 8]), U32(&bytes[i * 8 + 4])});
    }
    return true;
}

constexpr std::uint32_t kSubdirectory = 0x80000000u;

// The bytes of the version resource: type 16, its first name, its first language.
Found VersionResourceBytes(const ByteSource& file, const std::vector<Section>& sections,
                           const ResourceArea& area, std::vector<std::uint8_t>& resource) {
    std::vector<Entry> entries;
    if (!DirectoryAt(file, area, 0, entries)) {
        return Found::Damaged;
    }
    std::optional<std::uint32_t> next;
    for (const Entry& entry : entries) {
        if (entry.Name == kVersionResourceType) {
            next = entry.Target;
            break;
        }
    }
    if (!next) {
        return Found::No;
    }
    // Type, then name, then language: each level must lead to a directory, the last to data.
    for (int level = 0; level < 2; ++level) {
        if ((*next & kSubdirectory) == 0 ||
            !DirectoryAt(file, area, *next & ~kSubdirectory, entries)) {
            return Found::Damaged;
        }
        if (entries.empty()) {
            return Found::No;
        }
        next = entries.front().Target;
    }
    std::vector<std::uint8_t> data;
    if ((*next & kSubdirectory) != 0 || *next > area.Size || area.Size - *next < 16 ||
        !Read(file, area.Start + *next, 16, data)) {
        return Found::Damaged;
    }
    const std::uint32_t rva = U32(&data[0]);
    const std::uint32_t size = U32(&data[4]);
    if (size > kMaxVersionResourceBytes) {
        return Found::Damaged;
    }
    const std::optional<std::uint64_t> at = FileOffsetOf(sections, rva, size);
    if (!at || !Read(file, *at, size, resource)) {
        return Found::Damaged;
    }
    return Found::Yes;
}

// One node of a VS_VERSIONINFO tree: wLength, wValueLength, wType, a zero-terminated UTF-16 key,
// padding to 32 bits, the value, padding, the children.
struct Node {
    std::size_t End = 0;         // just past the node
    std::size_t ValueAt = 0;     // where its value begins
    std::size_t ValueWords = 0;  // wValueLength
    std::u16string Key;
};

constexpr std::size_t Align4(std::size_t at) noexcept {
    return (at + 3) & ~static_cast<std::size_t>(3);
}

// The node at `at`, which must end by `limit`.
std::optional<Node> NodeAt(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t limit) {
    if (at > limit || limit - at < 6) {
        return std::nullopt;
    }
    const std::size_t length = U16(&bytes[at]);
    if (length < 6 || length > limit - at) {
        return std::nullopt;
    }
    Node node;
    node.End = at + length;
    node.ValueWords = U16(&bytes[at + 2]);
    std::size_t p = at + 6;
    for (;;) {
        if (node.End - p < 2) {
            return std::nullopt;
        }
        const char16_t c = static_cast<char16_t>(U16(&bytes[p]));
        p += 2;
        if (c == 0) {
            break;
        }
        node.Key.push_back(c);
    }
    node.ValueAt = std::min(Align4(p), node.End);
    return node;
}

// The text value of a String node, up to its terminating zero or the node's end.
std::wstring TextValue(std::span<const std::uint8_t> bytes, const Node& node) {
    std::wstring text;
    for (std::size_t p = node.ValueAt; node.End - p >= 2; p += 2) {
        const std::uint16_t c = U16(&bytes[p]);
        if (c == 0) {
            break;
        }
        text.push_back(static_cast<wchar_t>(c));
    }
    return text;
}

// Calls `visit` for each child of `parent`, whose children start after a value of `valueBytes`.
// False when a child does not fit.
template <typename Visit>
bool ForEachChild(std::span<const std::uint8_t> bytes, const Node& parent, std::size_t valueBytes,
                  Visit visit) {
    if (valueBytes > parent.End - parent.ValueAt) {
        return false;
    }
    for (std::size_t at = Align4(parent.ValueAt + valueBytes); at < parent.End;) {
        if (parent.End - at < 6) {
            return true;  // padding at the end
        }
        const std::optional<Node> child = NodeAt(bytes, at, parent.End);
        if (!child) {
            return false;
        }
        if (!visit(*child)) {
            return false;
        }
        at = Align4(child->End);
    }
    return true;
}

VersionResourceInfo ParseVersionInfo(std::span<const std::uint8_t> bytes) {
    VersionResourceInfo info;
    info.State = VersionResourceState::Damaged;
    const std::optional<Node> root = NodeAt(bytes, 0, bytes.size());
    if (!root || root->Key != u"VS_VERSION_INFO" || root->ValueWords < kFixedFileInfoBytes ||
        root->End - root->ValueAt < kFixedFileInfoBytes) {
        return info;
    }
    const std::uint8_t* fixed = &bytes[root->ValueAt];
    if (U32(fixed) != kFixedFileInfoSignature) {
        return info;
    }
    const std::uint32_t ms = U32(fixed + 8);
    const std::uint32_t ls = U32(fixed + 12);
    info.Version.Parts = {static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms),
                          static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls)};
    bool firstTable = true;
    const bool whole = ForEachChild(bytes, *root, root->ValueWords, [&](const Node& block) {
        if (block.Key != u"StringFileInfo") {
            return true;  // VarFileInfo
        }
        return ForEachChild(bytes, block, 0, [&](const Node& table) {
            const bool first = firstTable;
            firstTable = false;
            return ForEachChild(bytes, table, 0, [&](const Node& string) {
                if (first && !info.OriginalFilename && string.Key == u"OriginalFilename") {
                    info.OriginalFilename = TextValue(bytes, string);
                }
                return true;
            });
        });
    });
    if (!whole) {
        // A damaged tree says nothing, the fixed part that came before the damage included.
        return VersionResourceInfo{VersionResourceState::Damaged, {}, std::nullopt};
    }
    info.State = VersionResourceState::Found;
    return info;
}

}  // namespace

bool MemoryBytes::ReadAt(std::uint64_t offset, void* out, std::size_t count) const {
    if (offset > bytes_.size() || count > bytes_.size() - offset) {
        return false;
    }
    if (count != 0) {
        std::memcpy(out, bytes_.data() + offset, count);
    }
    return true;
}

std::wstring FormatVersion(const FileVersion& version) {
    std::wstring text;
    for (std::size_t i = 0; i < version.Parts.size(); ++i) {
        text += (i == 0 ? L"" : L".") + std::to_wstring(version.Parts[i]);
    }
    return text;
}

std::optional<FileVersion> ParseVersion(std::wstring_view text) {
    FileVersion version;
    std::size_t part = 0;
    std::size_t at = 0;
    for (;;) {
        if (part == version.Parts.size()) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (at < text.size() && text[at] >= L'0' && text[at] <= L'9') {
            value = value * 10 + static_cast<std::uint32_t>(text[at] - L'0');
            if (value > 0xFFFF) {
                return std::nullopt;
            }
            ++at;
            ++digits;
        }
        if (digits == 0) {
            return std::nullopt;
        }
        version.Parts[part++] = static_cast<std::uint16_t>(value);
        if (at == text.size()) {
            return version;
        }
        if (text[at] != L'.') {
            return std::nullopt;
        }
        ++at;
    }
}

VersionResourceInfo ReadVersionResource(const ByteSource& file) {
    VersionResourceInfo info;
    std::vector<Section> sections;
    ResourceArea area;
    Found found = LocateResources(file, sections, area);
    std::vector<std::uint8_t> resource;
    if (found == Found::Yes) {
        found = VersionResourceBytes(file, sections, area, resource);
    }
    switch (found) {
        case Found::No:
            info.State = VersionResourceState::None;
            return info;
        case Found::Damaged:
            info.State = VersionResourceState::Damaged;
            return info;
        case Found::Yes:
            break;
    }
    return ParseVersionInfo(resource);
}

}  // namespace kestrin
