// The start check's judgement over the facts that the system reports for the held, verified file
// and for the entry at the start path. Wine cannot make most of these (a UNC or \\?\UNC\ path of a
// mapped network drive, a SUBST drive, an 8.3 name, a junction, a cloud placeholder), but what
// each of them reports is known: the spelling of the path never reaches the facts.
#include "Platform/File/FileIdentity.h"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

constexpr std::uint32_t kNormal = 0x80;
constexpr std::uint32_t kSymlinkTag = 0xA000000C;
constexpr std::uint32_t kJunctionTag = 0xA0000003;
constexpr std::uint32_t kCloudPlaceholderTag = 0x9000001A;
constexpr std::uint32_t kDeduplicatedTag = 0x80000013;

FileFacts::WideId Wide(std::uint64_t volume, std::uint8_t id) {
    FileFacts::WideId wide;
    wide.Volume = volume;
    wide.File[0] = id;
    wide.File[15] = 0x42;
    return wide;
}

FileFacts Facts(std::optional<FileFacts::WideId> wide, std::optional<FileFacts::NarrowId> narrow,
                std::uint32_t attributes = kNormal, std::uint32_t tag = 0) {
    FileFacts facts;
    facts.Wide = wide;
    facts.Narrow = narrow;
    facts.Attributes = attributes;
    facts.ReparseTag = tag;
    return facts;
}

TEST(JudgeStartPathTest, JudgesTheFileNotTheSpellingOfItsFolder) {
    // The verified file, held: on volume 0x1234 with identity 7 (and 64-bit index 7).
    const FileFacts held = Facts(Wide(0x1234, 7), FileFacts::NarrowId{0x1234, 7});
    const struct {
        const char* name;
        FileFacts atStartPath;
        StartPathVerdict verdict;
    } rows[] = {
        // The same file however the folder is reached: C:\Kestrin\, a SUBST drive K:\, the
        // mapped drive's \\server\share\ and \\?\UNC\server\share\, its 8.3 name KESTR~1, a
        // junction or a redirected folder on the way: all report the file's own identity.
        {"the same file, by any spelling", held, StartPathVerdict::SameFile},
        {"the same file, only 64-bit indexes known (an older redirector)",
         Facts(std::nullopt, FileFacts::NarrowId{0x1234, 7}), StartPathVerdict::SameFile},
        {"a cloud placeholder of the same file",
         Facts(Wide(0x1234, 7), std::nullopt, kNormal | kAttributeReparsePoint,
               kCloudPlaceholderTag),
         StartPathVerdict::SameFile},
        {"a deduplicated copy of the same file",
         Facts(Wide(0x1234, 7), std::nullopt, kNormal | kAttributeReparsePoint, kDeduplicatedTag),
         StartPathVerdict::SameFile},
        {"another file of the same volume", Facts(Wide(0x1234, 8), FileFacts::NarrowId{0x1234, 8}),
         StartPathVerdict::OtherFile},
        {"the same identity on another volume",
         Facts(Wide(0x9999, 7), FileFacts::NarrowId{0x9999, 7}), StartPathVerdict::OtherFile},
        {"a symbolic link at the name, even to the held file",
         Facts(Wide(0x1234, 7), std::nullopt, kNormal | kAttributeReparsePoint, kSymlinkTag),
         StartPathVerdict::NameSurrogate},
        {"a junction at the name",
         Facts(Wide(0x1234, 9), std::nullopt, kAttributeDirectory | kAttributeReparsePoint,
               kJunctionTag),
         StartPathVerdict::Folder},
        {"a folder at the name", Facts(Wide(0x1234, 9), std::nullopt, kAttributeDirectory),
         StartPathVerdict::Folder},
        // A file system that gives no identity at all: nothing shows that the path still leads to
        // the held file, so the start is refused.
        {"no identity from the file system", Facts(std::nullopt, FileFacts::NarrowId{0, 0}),
         StartPathVerdict::Unknown},
        {"an identity of zeros beside the held one",
         Facts(FileFacts::WideId{0x1234, {}}, FileFacts::NarrowId{0x1234, 0}),
         StartPathVerdict::Unknown},
        {"a link where the file system gives no identity",
         Facts(std::nullopt, std::nullopt, kNormal | kAttributeReparsePoint, kSymlinkTag),
         StartPathVerdict::NameSurrogate},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(JudgeStartPath(held, row.atStartPath), row.verdict);
    }
}

// Where the held file has only the 64-bit index (no 128-bit identity), that is what is compared.
TEST(JudgeStartPathTest, ComparesTheWidestIdentityBothHave) {
    const FileFacts held = Facts(std::nullopt, FileFacts::NarrowId{0x55, 3});
    EXPECT_EQ(JudgeStartPath(held, Facts(Wide(0x55, 3), FileFacts::NarrowId{0x55, 3})),
              StartPathVerdict::SameFile);
    EXPECT_EQ(JudgeStartPath(held, Facts(Wide(0x55, 3), FileFacts::NarrowId{0x55, 4})),
              StartPathVerdict::OtherFile);
}

// The download's identity against the file opened for its check: only a known, equal identity
// makes them one file.
TEST(IsSameFileTest, NeedsAKnownEqualIdentity) {
    const FileFacts both = Facts(Wide(0x77, 1), FileFacts::NarrowId{0x77, 1});
    const FileFacts none = Facts(std::nullopt, std::nullopt);
    const FileFacts zeros = Facts(FileFacts::WideId{0x77, {}}, FileFacts::NarrowId{0x77, 0});
    const struct {
        const char* name;
        FileFacts a;
        FileFacts b;
        bool same;
    } rows[] = {
        {"one file", both, both, true},
        {"one file, 64-bit index only on one side",
         Facts(std::nullopt, FileFacts::NarrowId{0x77, 1}), both, true},
        {"another file", both, Facts(Wide(0x77, 2), FileFacts::NarrowId{0x77, 2}), false},
        {"the same identity on another volume", both,
         Facts(Wide(0x78, 1), FileFacts::NarrowId{0x78, 1}), false},
        {"no identity on either side", none, none, false},
        {"no identity on one side", both, none, false},
        {"identities of zeros", zeros, zeros, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsSameFile(row.a, row.b), row.same);
        EXPECT_EQ(IsSameFile(row.b, row.a), row.same);
    }
}

}  // namespace
}  // namespace kestrin
