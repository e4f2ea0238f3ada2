#pragma once

// Whether the file that a path names at the start of a program is the file that was verified.
// The judgement looks at the files themselves (volume, file identity, what kind of entry stands at
// the name), never at how the path is spelt: a program folder reached through a mapped or SUBST
// drive, a linked parent folder, a junction, a redirected folder, an 8.3 name or a UNC path names
// the same file with the same identity. Portable: the system reads the facts (FactsOf in
// File_win.cpp and File_posix.cpp), this decides.
#include <array>
#include <cstdint>
#include <optional>

namespace kestrin {

// Attribute and reparse-tag bits as the file system reports them.
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
// Set in the tag of every reparse point that makes a name stand for another (symbolic links,
// junctions, mount points); clear for those that only store the file's data elsewhere (cloud
// placeholders, deduplicated files), which are the file itself.
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;

// What the system says of one open file.
struct FileFacts {
    // The 128-bit file identity and the 64-bit serial of its volume, where the file system gives
    // them (FileIdInfo).
    struct WideId {
        std::uint64_t Volume = 0;
        std::array<std::uint8_t, 16> File{};
    };
    // The older 64-bit file index and 32-bit volume serial, which nearly every file system gives.
    struct NarrowId {
        std::uint32_t Volume = 0;
        std::uint64_t File = 0;
    };
    std::optional<WideId> Wide;
    std::optional<NarrowId> Narrow;
    std::uint32_t Attributes = 0;
    std::uint32_t ReparseTag = 0;  // meaningful when Attributes has kAttributeReparsePoint
};

enum class StartPathVerdict {
    SameFile,       // the start path names the verified file
    Folder,         // a folder stands at the name
    NameSurrogate,  // a link, junction or mount point stands at the name
    OtherFile,      // another file stands there
    Unknown,        // a file stands there, but the file system gives no identity to compare
};

// True when `a` and `b` are one file: the identities are compared in the widest form both have,
// and an identity of all zeros is no identity. False when no form is known for both, since then
// nothing shows that they are the same.
[[nodiscard]] bool IsSameFile(const FileFacts& a, const FileFacts& b);

// Judges `atStartPath` (the entry at the start path, opened as itself, links not followed) against
// `held` (the verified file, held open). The identities are compared in the widest form both
// have (IsSameFile). When neither form is known for both (a file system that gives no identity at
// all) the verdict is Unknown, which refuses the start like any other file: the path could have
// been turned to another folder's file, and only an identity would show it.
[[nodiscard]] StartPathVerdict JudgeStartPath(const FileFacts& held, const FileFacts& atStartPath);

}  // namespace kestrin
