// The rule that a program folder never goes back to an older update program, and the file that
// remembers the highest version it ran: what stands at its name, and what is written there.
#include "UpdateRun/VersionRatchet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/File/File.h"
#include "StrLib/StrLib.h"
#include "UpdateRun/VersionWording.h"
#include "tests/helpers/Symlink.h"
#include "tests/support/Files.h"
#include "tests/support/Scratch.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteAll;

// The version text must parse, because the result of ParseVersion is dereferenced unchecked.
// Missing parts count as zero, so 2.0 stands for 2.0.0.0. Pass std::nullopt as the name for a file
// whose resource has no OriginalFilename; the default is the name that the rule accepts.
VersionResourceInfo Found(const wchar_t* version,
                          std::optional<std::wstring> original = L"UpdateContractor.exe") {
    VersionResourceInfo info;
    info.State = VersionResourceState::Found;
    info.Version = *ParseVersion(version);
    info.OriginalFilename = std::move(original);
    return info;
}

// Version and OriginalFilename keep their defaults, since a file in one of these states has
// neither to offer.
VersionResourceInfo Without(VersionResourceState state) {
    VersionResourceInfo info;
    info.State = state;
    return info;
}

RememberedVersion Remembers(const wchar_t* version) {
    // Null stands for a folder with nothing remembered, and has to be caught before ParseVersion
    // gets the pointer.
    if (version == nullptr) {
        return RememberedVersion{};
    }
    return RememberedVersion{RememberedState::Version, *ParseVersion(version)};
}

TEST(VersionRule, OlderOtherOrUnversionedFilesAreRefusedOnceThereIsAFloor) {
    const RememberedVersion unreadable{RememberedState::Unreadable, {}};
    const struct {
        const char* name;
        VersionResourceInfo file;
        RememberedVersion remembered;
        // Kept as the text of the setting, so that a row can hold one that does not parse, such as
        // "2,0". Empty means no minimum.
        const wchar_t* minimum;
        VersionRefusal refusal;
        bool raises;
    } rows[] = {
        {"first start", Found(L"2.0"), Remembers(nullptr), L"", VersionRefusal::None, true},
        {"same version", Found(L"2.0"), Remembers(L"2.0"), L"", VersionRefusal::None, false},
        {"higher", Found(L"2.1"), Remembers(L"2.0"), L"", VersionRefusal::None, true},
        {"higher in the last part", Found(L"2.0.0.1"), Remembers(L"2.0"), L"", VersionRefusal::None,
         true},
        {"older", Found(L"1.5"), Remembers(L"2.0"), L"", VersionRefusal::BelowRemembered, false},
        {"older in the last part", Found(L"2.0.0.0"), Remembers(L"2.0.0.1"), L"",
         VersionRefusal::BelowRemembered, false},
        {"another program", Found(L"3.0", L"Uninstall.exe"), Remembers(nullptr), L"",
         VersionRefusal::OtherProgram, false},
        {"another program even when higher", Found(L"3.0", L"Uninstall.exe"), Remembers(L"2.0"),
         L"", VersionRefusal::OtherProgram, false},
        {"the name in another letter case", Found(L"2.0", L"updatecontractor.EXE"),
         Remembers(L"2.0"), L"", VersionRefusal::None, false},
        {"no OriginalFilename", Found(L"2.2", std::nullopt), Remembers(L"2.0"), L"",
         VersionRefusal::None, true},
        {"no version, nothing remembered", Without(VersionResourceState::None), Remembers(nullptr),
         L"", VersionRefusal::None, false},
        {"damaged, nothing remembered", Without(VersionResourceState::Damaged), Remembers(nullptr),
         L"", VersionRefusal::None, false},
        {"no version once remembered", Without(VersionResourceState::None), Remembers(L"2.0"), L"",
         VersionRefusal::NoVersion, false},
        {"no version with a minimum", Without(VersionResourceState::None), Remembers(nullptr), L"1",
         VersionRefusal::NoVersion, false},
        {"below the minimum on a new installation", Found(L"1.5"), Remembers(nullptr), L"2.0",
         VersionRefusal::BelowMinimum, false},
        {"at the minimum", Found(L"2.0"), Remembers(nullptr), L"2.0", VersionRefusal::None, true},
        {"above the remembered but below the minimum", Found(L"2.1"), Remembers(L"2.0"), L"3",
         VersionRefusal::BelowMinimum, false},
        {"a malformed minimum refuses all", Found(L"9.0"), Remembers(nullptr), L"2,0",
         VersionRefusal::MinimumMalformed, false},
        {"unreadable counts as nothing remembered", Found(L"1.0"), unreadable, L"",
         VersionRefusal::None, true},
        {"unreadable and no version", Without(VersionResourceState::None), unreadable, L"",
         VersionRefusal::None, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const VersionVerdict verdict =
            JudgeProgramVersion(row.file, VersionFloor{row.remembered, row.minimum});
        // Both fields are checked against the one column, so a verdict that accepts and still
        // names a reason fails here.
        EXPECT_EQ(verdict.Accepted, row.refusal == VersionRefusal::None);
        EXPECT_EQ(verdict.Refusal, row.refusal);
        EXPECT_EQ(verdict.Raises, row.raises);
    }
}

// The wording works from the stored verdict together with the version and floor beside it, so all
// three must be filled in before the text is asked for.
TEST(VersionRule, TheRefusalIsSaidInOneLine) {
    StepOutcome verify;
    verify.Step = UpdateStep::Verify;
    verify.Version = Found(L"1.5");
    verify.Floor = VersionFloor{Remembers(L"2.0"), L""};
    verify.VersionJudged = JudgeProgramVersion(verify.Version, verify.Floor);
    EXPECT_EQ(WideToUtf8(VersionRefusalText(verify)),
              "version 1.5.0.0 is older than 2.0.0.0, the highest this program folder has run");
    // The detail opens with a semicolon because it is added to the end of a line that already says
    // something.
    EXPECT_EQ(WideToUtf8(VersionDetail(verify)),
              "; version 1.5.0.0, the highest this program folder has run 2.0.0.0; refused: "
              "version 1.5.0.0 is older than 2.0.0.0, the highest this program folder has run");
    // Now 1.5 is below both the remembered 2.0 and the minimum 1.6, and the minimum is the reason
    // given. It is quoted as the setting spells it, not filled up to four parts. The floor change
    // does not touch the stored verdict, so the file is judged again.
    verify.Floor.MinimumSetting = L"1.6";
    verify.VersionJudged = JudgeProgramVersion(verify.Version, verify.Floor);
    EXPECT_EQ(WideToUtf8(VersionRefusalText(verify)),
              "version 1.5.0.0 is older than UpdateMinimumVersion 1.6");
    // Nothing to say where the rule does not apply: the line stays as it was.
    EXPECT_EQ(VersionDetail(StepOutcome{}), L"");
}

// Each test gets a scratch folder of its own and starts with nothing at file_, because SetUp only
// works out the path.
class RememberedVersionFile : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_ = test::NewScratchFolder(L"kestrin-version-");
        file_ = scratch_.Path() / "UpdateContractor-Version.txt";
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the links are gone by the time
        // scratch_ goes.
        for (const fs::path& link : links_) {
            test::RemoveSymlink(link);
        }
    }
    ScratchFolder scratch_;
    fs::path file_;
    // Links still standing when a test ends. A test that turns one into a plain file must take it
    // off this list.
    std::vector<fs::path> links_;
};

TEST_F(RememberedVersionFile, ReadsOnlyAPlainFileOfAVersion) {
    const struct {
        // A std::string, so that the row with an embedded NUL keeps all four bytes; a plain char
        // pointer would end at "2.0", which is a valid version.
        std::string content;
        RememberedState state;
        // Null where the content is unreadable and there is no version to compare.
        const wchar_t* version;
    } rows[] = {
        {"2.0.0.0\r\n", RememberedState::Version, L"2.0.0.0"},
        {"2.1.3.4", RememberedState::Version, L"2.1.3.4"},
        {"7\n", RememberedState::Version, L"7.0.0.0"},
        {"", RememberedState::Unreadable, nullptr},
        {"two", RememberedState::Unreadable, nullptr},
        {"2.0.0.0\r\n\r\n", RememberedState::Unreadable, nullptr},
        {" 2.0", RememberedState::Unreadable, nullptr},
        {std::string("2.0\0", 4), RememberedState::Unreadable, nullptr},
        {"1.2.3.4.5", RememberedState::Unreadable, nullptr},
        {"70000", RememberedState::Unreadable, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.content);
        WriteAll(file_, row.content);
        const RememberedVersion read = ReadRememberedVersion(file_);
        EXPECT_EQ(read.State, row.state);
        if (row.version != nullptr) {
            EXPECT_EQ(WideToUtf8(FormatVersion(read.Version)), WideToUtf8(row.version));
        }
    }
    // Too long to be a version, though it starts as one.
    WriteAll(file_, "2.0.0.0" + std::string(100, '0'));
    // The added zeros leave the value of the last part at 0, well within range, so it is the
    // length of 107 characters that has to refuse it.
    EXPECT_EQ(ReadRememberedVersion(file_).State, RememberedState::Unreadable);
    fs::remove(file_);
    // A missing file is told apart from one that is there but cannot be used.
    EXPECT_EQ(ReadRememberedVersion(file_).State, RememberedState::None);
}

TEST_F(RememberedVersionFile, AFolderOrALinkAtItsNameIsNotRead) {
    fs::create_directory(file_);
    EXPECT_EQ(ReadRememberedVersion(file_).State, RememberedState::Unreadable);
    // A folder stays: it is never removed to make room.
    EXPECT_FALSE(RememberVersion(file_, *ParseVersion(L"2.0")));
    EXPECT_TRUE(fs::is_directory(file_));
    // Frees the name for the link below. It also needs the folder to be empty, so the failed write
    // must have left nothing inside.
    fs::remove(file_);

    // A link to a file that holds a version is not that version, and a write replaces the link
    // itself, never what it points at.
    const fs::path target = scratch_.Path() / "elsewhere.txt";
    // A valid version, and not the one written later, so that following the link would show in
    // both the read and the write.
    WriteAll(target, "9.0.0.0\r\n");
    // Listed before the link is made, so that TearDown covers it however the test ends.
    links_.push_back(file_);
    test::MakeSymlink(target, file_);
    // (Under Wine a Unix link reads as the plain file it names: Windows itself never follows it.)
    if (EntryAt(file_) == EntryKind::Link) {
        EXPECT_NE(ReadRememberedVersion(file_).State, RememberedState::Version);
    }
    EXPECT_TRUE(RememberVersion(file_, *ParseVersion(L"2.1")));
    // The write has put a plain file at this name, so TearDown must no longer treat it as a link.
    links_.clear();
    EXPECT_EQ(ReadAll(target), "9.0.0.0\r\n");
    EXPECT_EQ(ReadAll(file_), "2.1.0.0\r\n");
    EXPECT_EQ(ReadRememberedVersion(file_).State, RememberedState::Version);
}

TEST_F(RememberedVersionFile, IsWrittenExactlyAndReplacesWhatStoodThere) {
    EXPECT_TRUE(RememberVersion(file_, *ParseVersion(L"2.0")));
    EXPECT_EQ(ReadAll(file_), "2.0.0.0\r\n");
    // Far longer than any version line: writing over it in place without cutting it off would
    // leave a tail of x.
    WriteAll(file_, std::string(5000, 'x'));
    // 65535 is the largest value a part can hold, and it must survive both the write and the read
    // back.
    EXPECT_TRUE(RememberVersion(file_, *ParseVersion(L"65535.1.2.3")));
    EXPECT_EQ(ReadAll(file_), "65535.1.2.3\r\n");
    const RememberedVersion read = ReadRememberedVersion(file_);
    EXPECT_EQ(read.State, RememberedState::Version);
    EXPECT_EQ(read.Version, *ParseVersion(L"65535.1.2.3"));
}

}  // namespace
}  // namespace kestrin
