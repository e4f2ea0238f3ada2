// The verified start as Windows gives it (under Wine): programs signed at test time, program
// folders however a deployment reaches them, and every refusal.
#include "UpdateRun/WindowsSystemServices.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "Platform/File/File.h"
#include "StrLib/StrLib.h"
#include "Platform/ScopeExit.h"
#include "tests/helpers/Symlink.h"
#include "tests/support/SignedProgramFolder.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::kPublisher;
using test::PinOf;
using test::SignedProgramFolder;

constexpr wchar_t kDownload[] = L"UpdateContractor.exe.part";

// The start of the download in `directory` (ending in a backslash), as the run asks for it.
ProgramStart StartIn(const std::wstring& directory, const std::wstring& publisher,
                     const std::wstring& pin) {
    return ProgramStart{fs::path(directory + kDownload), directory + L"UpdateContractor.exe",
                        directory + L"User", publisher, pin};
}

using RunSignedProgramTest = SignedProgramFolder;

TEST_F(RunSignedProgramTest, StartsAProgramOfThePublisherWithItsWorkingDirectory) {
    // Without a pin, and with the pin of the publisher's key.
    for (const std::wstring& pin : {std::wstring(), PinOf(L"publisher")}) {
        SCOPED_TRACE(WideToUtf8(pin));
        fs::remove(record_);
        const std::wstring folder =
            ProgramFolder(L"good" + std::to_wstring(pin.size()), L"signed.exe", kDownload)
                .wstring() +
            L"\\";
        WindowsSystemServices system;
        const StartReport report = system.RunSignedProgram(StartIn(folder, kPublisher, pin));
        ASSERT_EQ(report.Failure, StartFailure::None) << report.SystemError;
        EXPECT_TRUE(report.Verdict.Accepted);
        const std::optional<std::string> commandLine = WaitForRecord();
        ASSERT_TRUE(commandLine.has_value());
        EXPECT_EQ(Utf8ToWide(*commandLine), folder + L"UpdateContractor.exe ");
        // The verified download now stands under the program's name, and nothing holds it.
        EXPECT_FALSE(fs::exists(folder + kDownload));
        EXPECT_TRUE(RemoveEntry(folder + L"UpdateContractor.exe"));
    }
}

// However the deployment reaches its program folder, the update program starts from the path
// that SoftDir spells: through a parent folder that is a link, and through a drive letter of its
// own (as SUBST or a mapped network drive gives one).
TEST_F(RunSignedProgramTest, StartsFromAProgramFolderReachedThroughALinkOrADriveOfItsOwn) {
    constexpr wchar_t kLetter = L'K';
    const fs::path real = root_ / L"real";
    fs::create_directories(real);
    PlantLink(real, root_ / L"linked");
    ASSERT_TRUE(test::MakeDriveLetter(kLetter, root_));
    const ScopeExit unmap([] { test::RemoveDriveLetter(kLetter); });
    const struct {
        const char* name;
        std::wstring directory;  // the program folder as spelt, ending in a backslash
    } rows[] = {
        {"a linked parent folder", (root_ / L"linked" / L"p").wstring() + L"\\"},
        {"a drive of its own", std::wstring(1, kLetter) + L":\\real\\q\\"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(record_);
        fs::create_directories(fs::path(row.directory) / L"User");
        fs::copy_file(test::Signed(L"signed.exe"), row.directory + kDownload);
        WindowsSystemServices system;
        const StartReport report = system.RunSignedProgram(StartIn(row.directory, kPublisher, L""));
        EXPECT_EQ(report.Failure, StartFailure::None) << report.SystemError;
        const std::optional<std::string> commandLine = WaitForRecord();
        ASSERT_TRUE(commandLine.has_value());
        EXPECT_EQ(Utf8ToWide(*commandLine), row.directory + L"UpdateContractor.exe ");
    }
}

enum class Pin { None, Publisher, Malformed };

struct Refusal {
    const char* name;
    const wchar_t* file;
    const wchar_t* publisher;
    bool userFolder;
    Pin pin;
    StartFailure failure;
};

void PrintTo(const Refusal& row, std::ostream* out) {
    *out << row.name;
}

class RunSignedProgramRefusalTest : public SignedProgramFolder,
                                    public ::testing::WithParamInterface<Refusal> {};

TEST_P(RunSignedProgramRefusalTest, StartsNothing) {
    const Refusal& row = GetParam();
    const fs::path folder = ProgramFolder(L"p", row.file, kDownload);
    if (!row.userFolder) {
        fs::remove(folder / L"User");
    }
    const std::wstring pins[] = {L"", PinOf(L"publisher"), L"not a pin"};
    const std::wstring directory = folder.wstring() + L"\\";
    WindowsSystemServices system;
    const StartReport report =
        system.RunSignedProgram(StartIn(directory, row.publisher, pins[static_cast<int>(row.pin)]));
    EXPECT_EQ(report.Failure, row.failure);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(record_));
    // A file that the signer rule refused never gets the runnable name.
    if (row.failure == StartFailure::SignerRefused) {
        EXPECT_FALSE(fs::exists(folder / L"UpdateContractor.exe"));
    }
    // Nothing holds the files any more.
    EXPECT_TRUE(RemoveEntry(directory + kDownload));
    EXPECT_TRUE(RemoveEntry(directory + L"UpdateContractor.exe"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RunSignedProgramRefusalTest,
    ::testing::Values(Refusal{"Unsigned", L"unsigned.exe", kPublisher, true, Pin::None,
                              StartFailure::SignerRefused},
                      Refusal{"Tampered", L"tampered.exe", kPublisher, true, Pin::None,
                              StartFailure::SignerRefused},
                      Refusal{"OtherPublisher", L"other-publisher.exe", kPublisher, true, Pin::None,
                              StartFailure::SignerRefused},
                      Refusal{"EmptyPublisher", L"signed.exe", L"", true, Pin::None,
                              StartFailure::SignerRefused},
                      Refusal{"UserFolderMissing", L"signed.exe", kPublisher, false, Pin::None,
                              StartFailure::CannotStart},
                      Refusal{"SameNameOtherKey", L"same-name-other-key.exe", kPublisher, true,
                              Pin::Publisher, StartFailure::SignerRefused},
                      Refusal{"MalformedPin", L"signed.exe", kPublisher, true, Pin::Malformed,
                              StartFailure::SignerRefused}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return row.param.name; });

TEST_F(RunSignedProgramTest, RefusesAMissingDownload) {
    const std::wstring directory = (root_ / L"empty").wstring() + L"\\";
    fs::create_directories(directory + L"User");
    WindowsSystemServices system;
    EXPECT_EQ(system.RunSignedProgram(StartIn(directory, kPublisher, L"")).Failure,
              StartFailure::CannotOpen);
    EXPECT_FALSE(fs::exists(directory + L"UpdateContractor.exe"));
}

TEST_F(RunSignedProgramTest, RefusesAPathThatTheAnsiCodePageCannotHold) {
    // U+0416 (Cyrillic Zhe) is in no Western code page; its 8-bit form would name another path.
    const std::wstring folder =
        ProgramFolder(L"\u0416", L"signed.exe", kDownload).wstring() + L"\\";
    if (StringFromAnsi(StringToAnsi(folder)) == folder) {
        GTEST_SKIP() << "the ANSI code page holds the test character";
    }
    WindowsSystemServices system;
    EXPECT_EQ(system.RunSignedProgram(StartIn(folder, kPublisher, L"")).Failure,
              StartFailure::PathNotAnsi);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(RunSignedProgramTest, VerifyProgramJudgesWithoutPlacingOrStarting) {
    const std::wstring directory = ProgramFolder(L"v", L"signed.exe", kDownload).wstring() + L"\\";
    WindowsSystemServices system;
    EXPECT_EQ(system.VerifyProgram(StartIn(directory, kPublisher, L"")).Failure,
              StartFailure::None);
    EXPECT_EQ(system.VerifyProgram(StartIn(directory, L"Someone Else", L"")).Failure,
              StartFailure::SignerRefused);
    EXPECT_TRUE(fs::exists(directory + kDownload));
    EXPECT_FALSE(fs::exists(directory + L"UpdateContractor.exe"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(record_));
}

TEST(WindowsSystemServicesTest, ProgramDirectoryIsThisProgramsFolderWithABackslash) {
    WindowsSystemServices system;
    EXPECT_EQ(system.ProgramDirectory(), test::ThisProgramFolder().wstring() + L"\\");
}

}  // namespace
}  // namespace kestrin
