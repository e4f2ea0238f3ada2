#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Platform/Exception.h"
#include "Platform/File/File.h"
#include "tests/support/FileLock.h"
#include "tests/helpers/Symlink.h"
#include "tests/support/Files.h"
#include "tests/support/Scratch.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteAll;

// A program folder and, apart from it, a file that an attacker would like overwritten or deleted.
class FileLayerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_ = test::NewScratchFolder(L"kestrin-file-");
        root_ = scratch_.Path();
        fs::create_directories(root_ / "program");
        fs::create_directories(root_ / "elsewhere");
        victim_ = root_ / "elsewhere" / "victim.txt";
        WriteAll(victim_, "precious");
    }

    // A symbolic link at `at` to the victim. Under Wine a Unix link in the folder reads as a plain
    // file, which is exactly the case the layer must survive; natively it is a real link.
    void PlantLink(const fs::path& at) { test::MakeSymlink(victim_, at); }

    // Files left in the program folder other than `expected` (no stray temporary files).
    [[nodiscard]] std::vector<std::string> Leftovers(const std::string& expected) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / "program")) {
            if (entry.path().filename() != expected) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    ScratchFolder scratch_;
    fs::path root_;
    fs::path victim_;
};

TEST_F(FileLayerTest, CreateFreshMakesANewFileWithExactlyWhatWasWritten) {
    const fs::path target = root_ / "program" / "marker.txt";
    for (const std::string before : {"", "an older and much longer content\r\n"}) {
        if (!before.empty()) {
            WriteAll(target, before);
        }
        NewFile file = NewFile::CreateFresh(target);
        ASSERT_TRUE(file.IsOpen());
        EXPECT_EQ(ReadAll(target), "") << "created empty, before anything is written";
        file.Write("TIdFTP.Passive=False\r\n", 22);
        file.Close();
        EXPECT_FALSE(file.IsOpen());
        EXPECT_EQ(ReadAll(target), "TIdFTP.Passive=False\r\n");
        EXPECT_EQ(EntryAt(target), EntryKind::File);
    }
    EXPECT_TRUE(Leftovers("marker.txt").empty());
}

TEST_F(FileLayerTest, CreateFreshReplacesALinkInsteadOfWritingThroughIt) {
    const fs::path target = root_ / "program" / "UpdateContractor.exe";
    PlantLink(target);
    NewFile file = NewFile::CreateFresh(target);
    file.Write("MZ downloaded", 13);
    file.Close();
    EXPECT_EQ(ReadAll(victim_), "precious");
    EXPECT_EQ(ReadAll(target), "MZ downloaded");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target))) << "the link itself was replaced";
    EXPECT_TRUE(Leftovers("UpdateContractor.exe").empty());
}

TEST_F(FileLayerTest, CreateFreshRefusesAFolderAndLeavesItAlone) {
    const fs::path target = root_ / "program" / "UpdateContractor.exe";
    fs::create_directories(target);
    WriteAll(target / "inside.txt", "kept");
    EXPECT_THROW((void)NewFile::CreateFresh(target), EInOutError);
    EXPECT_EQ(ReadAll(target / "inside.txt"), "kept");
    EXPECT_TRUE(Leftovers("UpdateContractor.exe").empty());
}

TEST_F(FileLayerTest, CreateFreshFailsInAMissingFolder) {
    EXPECT_THROW((void)NewFile::CreateFresh(root_ / "missing" / "file.bin"), EInOutError);
}

TEST_F(FileLayerTest, RemoveEntryRemovesFilesAndLinksButNeverALinksTarget) {
    const fs::path target = root_ / "program" / "UpdateContractor.exe";
    EXPECT_TRUE(RemoveEntry(target)) << "nothing there counts as removed";

    WriteAll(target, "old copy");
    EXPECT_TRUE(RemoveEntry(target));
    EXPECT_EQ(EntryAt(target), EntryKind::None);

    PlantLink(target);
    EXPECT_TRUE(RemoveEntry(target));
    EXPECT_EQ(EntryAt(target), EntryKind::None);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target)));
    EXPECT_EQ(ReadAll(victim_), "precious");
    EXPECT_TRUE(Leftovers("").empty());
}

// An old copy that an earlier version left read-only must not block every later run: it is
// removed, and a new file replaces it, with nothing left beside it. (Under Wine, as on Linux, a
// rename may replace a read-only file anyway; on Windows the attribute is cleared on the entry
// itself first.)
TEST_F(FileLayerTest, ARemovalOrReplacementIsNotStoppedByAReadOnlyFile) {
    const fs::path target = root_ / "program" / "UpdateContractor.exe";
    const fs::perms readOnly =
        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;

    WriteAll(target, "old copy");
    fs::permissions(target, readOnly);
    EXPECT_TRUE(RemoveEntry(target));
    EXPECT_EQ(EntryAt(target), EntryKind::None);

    WriteAll(target, "old copy");
    fs::permissions(target, readOnly);
    NewFile file = NewFile::CreateFresh(target);
    file.Write("new", 3);
    file.Close();
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_TRUE(Leftovers("UpdateContractor.exe").empty());
}

TEST_F(FileLayerTest, RemoveEntryLeavesAFolder) {
    const fs::path target = root_ / "program" / "TIdFTP-Last-Passive.txt";
    fs::create_directories(target);
    EXPECT_FALSE(RemoveEntry(target));
    EXPECT_EQ(EntryAt(target), EntryKind::Folder);
}

TEST_F(FileLayerTest, RemoveEntryLeavesAFileThatARunningProgramHolds) {
    const fs::path target = root_ / "program" / "UpdateContractor.exe";
    WriteAll(target, "running");
    const auto lock = test::LockAgainstDeletion(target);
    if (!lock) {
        GTEST_SKIP() << "a running program's file can be deleted on this system";
    }
    EXPECT_FALSE(RemoveEntry(target));
    EXPECT_EQ(ReadAll(target), "running");
    EXPECT_TRUE(Leftovers("UpdateContractor.exe").empty());
}

// Only a file that another program holds against its removal counts as held: not a free file, a
// missing one or a folder. Asking changes nothing.
TEST_F(FileLayerTest, IsHeldOpenOnlyForAFileAnotherProgramHolds) {
    const fs::path file = root_ / "program" / "UpdateContractor.exe.part";
    EXPECT_FALSE(IsHeldOpen(file));
    fs::create_directories(root_ / "program" / "a folder");
    EXPECT_FALSE(IsHeldOpen(root_ / "program" / "a folder"));
    WriteAll(file, "another run's download");
    EXPECT_FALSE(IsHeldOpen(file));
    const auto lock = test::LockAgainstDeletion(file);
    if (!lock) {
        GTEST_SKIP() << "an open file can be removed on this system";
    }
    EXPECT_TRUE(IsHeldOpen(file));
    EXPECT_EQ(ReadAll(file), "another run's download");
}

// A dangling link at a name where a file is to be made: followed, it would make its target, in
// any folder. (Under Wine the link is a Unix link made from the Unix side.)
TEST_F(FileLayerTest, CreateNewFileNeverMakesAFileThroughALink) {
    const fs::path target = root_ / "elsewhere" / "planted.dll";
    const fs::path at = root_ / "program" / "UpdateContractor.exe.part";
    test::MakeSymlink(target, at);
    {
        const FileHandle file = CreateNewFile(at);
        EXPECT_FALSE(file) << "a link at the name counts as existing";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "nothing was made at the target";

    // An existing file is never opened either, and a free name gives a new empty file.
    WriteAll(root_ / "program" / "taken", "kept");
    EXPECT_FALSE(CreateNewFile(root_ / "program" / "taken"));
    EXPECT_EQ(ReadAll(root_ / "program" / "taken"), "kept");
    {
        const FileHandle file = CreateNewFile(root_ / "program" / "free");
        ASSERT_TRUE(file);
        const FileFacts facts = FactsOf(file);
        EXPECT_TRUE(facts.Wide || facts.Narrow) << "the new file has an identity";
    }
    EXPECT_EQ(ReadAll(root_ / "program" / "free"), "");
}

// The file written is the file that the download's check later knows it by: the identity read
// through the writing handle is that of the file at the name, and no other's.
TEST_F(FileLayerTest, ANewFileKnowsItsOwnIdentity) {
    const fs::path target = root_ / "program" / "UpdateContractor.exe.part";
    NewFile file = NewFile::CreateFresh(target);
    const FileFacts written = file.Facts();
    file.Write("MZ", 2);
    file.Close();
    NewFile other = NewFile::CreateFresh(root_ / "program" / "other");
    EXPECT_FALSE(IsSameFile(written, other.Facts()));
    other.Close();
    // The same name, another file put there (the written one lives on elsewhere, as a swapped
    // file would), is another file.
    fs::rename(target, root_ / "program" / "moved away");
    NewFile again = NewFile::CreateFresh(target);
    EXPECT_FALSE(IsSameFile(written, again.Facts()));
    EXPECT_TRUE(IsSameFile(again.Facts(), again.Facts()));
}

// What a run killed between making a temporary name and renaming it left beside its files: only
// names of exactly that form go, each as itself.
TEST_F(FileLayerTest, RemoveLeftoverSiblingsClearsOnlyItsOwnNames) {
    const fs::path program = root_ / "program";
    const fs::path base = program / "UpdateContractor.exe.part";
    const struct {
        const char* name;
        bool removed;
    } rows[] = {
        {"UpdateContractor.exe.part.~1234-0.tmp", true},
        {"UpdateContractor.exe.part.~4294967295-4294967295.tmp", true},
        {"UpdateContractor.exe.part", false},
        {"UpdateContractor.exe.part.~1234-0.tmp.keep", false},
        {"UpdateContractor.exe.part.~1234-0.tm", false},
        {"UpdateContractor.exe.part.~-0.tmp", false},
        {"UpdateContractor.exe.part.~1234-.tmp", false},
        {"UpdateContractor.exe.part.~12a4-0.tmp", false},
        {"UpdateContractor.exe.part.~+1234-0.tmp", false},
        {"UpdateContractor.exe.part.~12345678901-0.tmp", false},
        {"UpdateContractor.exe.part.1234-0.tmp", false},
        {"xUpdateContractor.exe.part.~1234-0.tmp", false},
        {"UpdateContractor.exe.~1234-0.tmp", false},
        {"Update.ini", false},
    };
    for (const auto& row : rows) {
        WriteAll(program / row.name, "x");
    }
    // A planted link at such a name goes as itself; a folder of such a name stays.
    const fs::path link = program / "UpdateContractor.exe.part.~77-1.tmp";
    PlantLink(link);
    const fs::path folder = program / "UpdateContractor.exe.part.~77-2.tmp";
    fs::create_directories(folder);

    RemoveLeftoverSiblings(base);

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(EntryAt(program / row.name) == EntryKind::None, row.removed);
    }
    EXPECT_EQ(EntryAt(link), EntryKind::None);
    EXPECT_EQ(ReadAll(victim_), "precious");
    EXPECT_EQ(EntryAt(folder), EntryKind::Folder);
    // A folder that does not exist is nothing to clear.
    RemoveLeftoverSiblings(root_ / "missing" / "UpdateContractor.exe");
}

TEST_F(FileLayerTest, EntryAtTellsWhatStandsThere) {
    const fs::path program = root_ / "program";
    WriteAll(program / "file", "x");
    fs::create_directories(program / "folder");
    EXPECT_EQ(EntryAt(program / "none"), EntryKind::None);
    EXPECT_EQ(EntryAt(program / "file"), EntryKind::File);
    EXPECT_EQ(EntryAt(program / "folder"), EntryKind::Folder);
}

// One scratch folder for the product (UpdateCheck's download) and the tests: made new, never one
// that was there before, removed with what it holds when it goes, also after a move.
TEST(ScratchFolderTest, IsNewAndGoesWithWhatItHolds) {
    std::error_code error;
    ScratchFolder first = ScratchFolder::Make(L"kestrin-scratch-", error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(fs::is_directory(first.Path()));
    EXPECT_TRUE(fs::is_empty(first.Path()));
    const ScratchFolder second = ScratchFolder::Make(L"kestrin-scratch-", error);
    EXPECT_NE(first.Path(), second.Path());

    const fs::path path = first.Path();
    fs::create_directories(path / "a" / "b");
    { std::ofstream(path / "a" / "b" / "file.bin") << "data"; }
    {
        const ScratchFolder moved = std::move(first);
        EXPECT_TRUE(first.Path().empty());
        EXPECT_EQ(moved.Path(), path);
    }
    EXPECT_FALSE(fs::exists(path));

    const ScratchFolder nowhere =
        ScratchFolder::Make(L"x-", error, fs::path(second.Path()) / "missing" / "parent");
    EXPECT_TRUE(error);
    EXPECT_TRUE(nowhere.Path().empty());
}

#ifdef _WIN32
constexpr bool kUnderWine = true;
#else
constexpr bool kUnderWine = false;
#endif

// The removal walks only the folder itself: a link planted inside, to a folder or a file
// elsewhere, is removed as a link and never followed, and the folder goes with it. Under Wine
// the links are Unix links, which Windows programs see as the folder (marked as a reparse point
// in its folder's listing) or as the plain file they lead to.
TEST(ScratchFolderTest, GoesWithoutFollowingALinkPlantedInside) {
    const struct {
        const char* name;
        fs::path at;    // where the link is planted, within the scratch folder
        bool toFolder;  // to the folder elsewhere, else to a file in it
    } rows[] = {
        {"a link to a folder", "download", true},
        {"a link to a folder in a folder", fs::path("a") / "b" / "download", true},
        {"a link to a file", "UpdateContractor.exe.part", false},
        {"a link to a file in a folder", fs::path("a") / "file", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ScratchFolder elsewhere = test::NewScratchFolder(L"kestrin-elsewhere-");
        fs::create_directories(elsewhere.Path() / "inner");
        WriteAll(elsewhere.Path() / "precious.txt", "precious");
        WriteAll(elsewhere.Path() / "inner" / "deeper.txt", "deeper");
        fs::path path;
        {
            const ScratchFolder scratch = test::NewScratchFolder(L"kestrin-scratch-");
            path = scratch.Path();
            WriteAll(path / "before.txt", "ours");
            fs::create_directories((path / row.at).parent_path());
            test::MakeSymlink(row.toFolder ? elsewhere.Path() : elsewhere.Path() / "precious.txt",
                              path / row.at);
        }
        EXPECT_EQ(ReadAll(elsewhere.Path() / "precious.txt"), "precious");
        EXPECT_EQ(ReadAll(elsewhere.Path() / "inner" / "deeper.txt"), "deeper");
        if (kUnderWine && row.toFolder) {
            // A Windows program cannot remove a Unix link to a folder under Wine (it is opened,
            // renamed over and deleted as the folder it leads to): the link stays, alone, and so
            // do the folders around it.
            EXPECT_TRUE(fs::exists(path / row.at));
            EXPECT_FALSE(fs::exists(path / "before.txt"));
            test::RemoveSymlink(path / row.at);
            std::error_code ignored;
            fs::remove_all(path, ignored);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        }
    }
}

}  // namespace
}  // namespace kestrin
