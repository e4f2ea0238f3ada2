#include "Platform/Os/Authenticode.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Os/WindowsSystemServices.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kPublisher[] = L"Kestrin Test Publisher";
constexpr wchar_t kOtherPublisher[] = L"Other Test Publisher";

fs::path ThisProgramDirectory() {
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return fs::path(std::wstring(buffer, n)).parent_path();
}

// The programs that the fixture signed: copies of recorder.exe.
fs::path Signed(const wchar_t* name) {
    return ThisProgramDirectory().parent_path() / L"signing" / name;
}

std::optional<std::wstring> SignerOf(const fs::path& file) {
    const FileHandle handle = OpenProgramFileLocked(file.wstring());
    if (!handle) {
        ADD_FAILURE() << "cannot open " << file.string();
        return std::nullopt;
    }
    return VerifiedSigner(handle.Get(), file.wstring());
}

TEST(VerifiedSignerTest, NamesTheSignerOfAValidSignatureOnly) {
    EXPECT_EQ(SignerOf(Signed(L"signed.exe")), std::optional<std::wstring>(kPublisher));
    EXPECT_EQ(SignerOf(Signed(L"other-publisher.exe")),
              std::optional<std::wstring>(kOtherPublisher));
    EXPECT_EQ(SignerOf(Signed(L"unsigned.exe")), std::nullopt);
    EXPECT_EQ(SignerOf(Signed(L"tampered.exe")), std::nullopt);
}

TEST(IsSignedByTest, MatchesThePublisherExactly) {
    const fs::path file = Signed(L"signed.exe");
    const FileHandle handle = OpenProgramFileLocked(file.wstring());
    ASSERT_TRUE(handle);
    EXPECT_TRUE(IsSignedBy(handle.Get(), file.wstring(), kPublisher));
    EXPECT_FALSE(IsSignedBy(handle.Get(), file.wstring(), L""));
    EXPECT_FALSE(IsSignedBy(handle.Get(), file.wstring(), L"kestrin test publisher"));
    EXPECT_FALSE(IsSignedBy(handle.Get(), file.wstring(), L"Kestrin Test"));
    EXPECT_FALSE(IsSignedBy(handle.Get(), file.wstring(), L"Kestrin Test Publisher "));
}

// A scratch folder holding a copy of one of the signed programs as UpdateContractor.exe.
class ScratchFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temp);
        root_ = fs::path(temp) /
                (L"kestrin-os-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        record_ = root_ / L"record.txt";
        SetEnvironmentVariableW(L"KESTRIN_RECORD", record_.c_str());
        wchar_t current[MAX_PATH + 1];
        GetCurrentDirectoryW(MAX_PATH + 1, current);
        savedDirectory_ = current;
    }

    void TearDown() override {
        SetCurrentDirectoryW(savedDirectory_.c_str());
        SetEnvironmentVariableW(L"KESTRIN_RECORD", nullptr);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A program folder `name` under the scratch folder, with `signedName` copied in as
    // UpdateContractor.exe and a User folder.
    fs::path ProgramFolder(const std::wstring& name, const wchar_t* signedName) {
        const fs::path folder = root_ / name;
        fs::create_directories(folder / L"User");
        fs::copy_file(Signed(signedName), folder / L"UpdateContractor.exe");
        return folder;
    }

    // The recorder's first line (its command line), once it has written it.
    std::optional<std::string> WaitForRecord() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(record_)) {
                std::ifstream in(record_, std::ios::binary);
                std::string all((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
                return all.substr(0, all.find('\n'));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    fs::path root_;
    fs::path record_;
    std::wstring savedDirectory_;
};

using OpenProgramFileLockedTest = ScratchFolder;

TEST_F(OpenProgramFileLockedTest, DeniesWritersAndDeletionButLetsReadersIn) {
    const fs::path file = ProgramFolder(L"p", L"signed.exe") / L"UpdateContractor.exe";
    const FileHandle lock = OpenProgramFileLocked(file.wstring());
    ASSERT_TRUE(lock);
    HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (writer != INVALID_HANDLE_VALUE) {
        CloseHandle(writer);
    }
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    EXPECT_FALSE(MoveFileW(file.c_str(), (file.wstring() + L".moved").c_str()));
    HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) {
        CloseHandle(reader);
    }
    EXPECT_FALSE(OpenProgramFileLocked((root_ / L"missing.exe").wstring()));
}

using RunSignedProgramTest = ScratchFolder;

TEST_F(RunSignedProgramTest, StartsAProgramOfThePublisherWithItsWorkingDirectory) {
    const std::wstring folder = ProgramFolder(L"good", L"signed.exe").wstring() + L"\\";
    WindowsSystemServices system;
    ASSERT_TRUE(
        system.RunSignedProgram(folder + L"UpdateContractor.exe", folder + L"User", kPublisher));
    const std::optional<std::string> commandLine = WaitForRecord();
    ASSERT_TRUE(commandLine.has_value());
    EXPECT_EQ(Utf8ToWide(*commandLine), folder + L"UpdateContractor.exe ");
}

struct Refusal {
    const char* name;
    const wchar_t* file;
    const wchar_t* publisher;
    bool userFolder;
};

void PrintTo(const Refusal& row, std::ostream* out) {
    *out << row.name;
}

class RunSignedProgramRefusalTest : public ScratchFolder,
                                    public ::testing::WithParamInterface<Refusal> {};

TEST_P(RunSignedProgramRefusalTest, StartsNothing) {
    const Refusal& row = GetParam();
    const fs::path folder = ProgramFolder(L"p", row.file);
    if (!row.userFolder) {
        fs::remove(folder / L"User");
    }
    const std::wstring directory = folder.wstring() + L"\\";
    WindowsSystemServices system;
    EXPECT_FALSE(system.RunSignedProgram(directory + L"UpdateContractor.exe", directory + L"User",
                                         row.publisher));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(record_));
    // Nothing holds the file any more.
    EXPECT_TRUE(DeleteFileW((directory + L"UpdateContractor.exe").c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RunSignedProgramRefusalTest,
    ::testing::Values(Refusal{"Unsigned", L"unsigned.exe", kPublisher, true},
                      Refusal{"Tampered", L"tampered.exe", kPublisher, true},
                      Refusal{"OtherPublisher", L"other-publisher.exe", kPublisher, true},
                      Refusal{"EmptyPublisher", L"signed.exe", L"", true},
                      Refusal{"UserFolderMissing", L"signed.exe", kPublisher, false}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return row.param.name; });

TEST_F(RunSignedProgramTest, RefusesAPathThatTheAnsiCodePageCannotHold) {
    // U+0416 (Cyrillic Zhe) is in no Western code page; its 8-bit form would name another path.
    const std::wstring folder = ProgramFolder(L"\u0416", L"signed.exe").wstring() + L"\\";
    if (StringFromAnsi(StringToAnsi(folder)) == folder) {
        GTEST_SKIP() << "the ANSI code page holds the test character";
    }
    WindowsSystemServices system;
    EXPECT_FALSE(
        system.RunSignedProgram(folder + L"UpdateContractor.exe", folder + L"User", kPublisher));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(record_));
}

TEST(WindowsSystemServicesTest, ProgramDirectoryIsThisProgramsFolderWithABackslash) {
    WindowsSystemServices system;
    EXPECT_EQ(system.ProgramDirectory(), ThisProgramDirectory().wstring() + L"\\");
}

}  // namespace
}  // namespace kestrin
