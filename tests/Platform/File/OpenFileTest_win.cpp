// What the file layer does through open files on Windows (under Wine): the read-only attribute
// of an old copy, hard links at its name, and removal by identity.
#include "Platform/File/OpenFile_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/Exception.h"
#include "Platform/File/File.h"
#include "tests/support/Files.h"
#include "tests/support/Scratch.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteAll;

bool IsReadOnly(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

void MakeReadOnly(const fs::path& path) {
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
}

class OpenFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_ = test::NewScratchFolder(L"kestrin-openfile-");
        program_ = scratch_.Path() / L"program";
        fs::create_directories(program_);
        fs::create_directories(scratch_.Path() / L"elsewhere");
    }

    void TearDown() override {
        // Read-only files would keep the scratch folder.
        for (const auto& entry : fs::recursive_directory_iterator(scratch_.Path())) {
            SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        }
    }

    ScratchFolder scratch_;
    fs::path program_;
};

// A read-only file of another folder with a second name at the old copy's: its attribute belongs
// to that file too, and is never cleared to replace or remove the name here.
TEST_F(OpenFileTest, AReadOnlyFileWithAnotherNameElsewhereIsNeverMadeWritable) {
    const fs::path victim = scratch_.Path() / L"elsewhere" / L"victim.dll";
    const fs::path target = program_ / L"UpdateContractor.exe";
    WriteAll(victim, "precious");
    MakeReadOnly(victim);
    ASSERT_TRUE(CreateHardLinkW(target.c_str(), victim.c_str(), nullptr));

    try {
        NewFile file = NewFile::CreateFresh(target);
        file.Close();
    } catch (const EInOutError&) {
        // Refusing is right; making the other file writable is not.
    }
    (void)RemoveEntry(target);
    EXPECT_TRUE(IsReadOnly(victim));
    EXPECT_EQ(ReadAll(victim), "precious");
}

// When the replace fails even once the attribute is clear (here: the old copy is open), the old
// copy is left as it was found, read-only.
TEST_F(OpenFileTest, AFailedReplacePutsTheReadOnlyAttributeBack) {
    const fs::path target = program_ / L"UpdateContractor.exe";
    WriteAll(target, "old copy");
    MakeReadOnly(target);
    const FileHandle open(CreateFileW(target.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(open);
    bool replaced = true;
    try {
        NewFile file = NewFile::CreateFresh(target);
        file.Close();
    } catch (const EInOutError&) {
        replaced = false;
    }
    if (replaced) {
        GTEST_SKIP() << "this system replaces an open read-only file";
    }
    EXPECT_TRUE(IsReadOnly(target));
    EXPECT_EQ(ReadAll(target), "old copy");
    EXPECT_FALSE(RemoveEntry(target));
    EXPECT_TRUE(IsReadOnly(target));
    for (const auto& entry : fs::directory_iterator(program_)) {
        EXPECT_EQ(entry.path().filename(), L"UpdateContractor.exe") << "nothing left beside it";
    }
}

TEST_F(OpenFileTest, RemoveIfSameRemovesOnlyTheFileItWasToldOf) {
    const fs::path made = program_ / L"probe.tmp";
    FileFacts facts;
    {
        const FileHandle file = CreateNewFile(made);
        ASSERT_TRUE(file);
        facts = FactsOf(file);
    }
    const fs::path other = program_ / L"other.tmp";
    WriteAll(other, "not ours");
    EXPECT_FALSE(RemoveIfSame(other, facts));
    EXPECT_EQ(ReadAll(other), "not ours");
    EXPECT_FALSE(RemoveIfSame(program_ / L"missing.tmp", facts));
    EXPECT_TRUE(RemoveIfSame(made, facts));
    EXPECT_EQ(EntryAt(made), EntryKind::None);
}

}  // namespace
}  // namespace kestrin
