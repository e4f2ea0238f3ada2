// The verified start as Windows gives it (under Wine): programs signed at test time, program
// folders however a deployment reaches them, and every refusal.
#include "UpdateRun/WindowsSystemServices.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cwctype>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "Execute/Execute.h"
#include "Platform/File/File.h"
#include "Platform/Os/Authenticode.h"
#include "StrLib/StrLib.h"
#include "Platform/ScopeExit.h"
#include "tests/helpers/Symlink.h"
#include "tests/support/Files.h"
#include "tests/support/SignedProgramFolder.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::kPublisher;
using test::PinOf;
using test::SignedProgramFolder;

constexpr wchar_t kDownload[] = L"UpdateContractor.exe.part";

// The start of the download in `directory` (ending in a backslash), as the run asks for it right
// after the download: with the identity of the file that stands there.
ProgramStart StartIn(const std::wstring& directory, const std::wstring& publisher,
                     const std::wstring& pin) {
    const fs::path download(directory + kDownload);
    return ProgramStart{
        download,         directory + L"UpdateContractor.exe", directory + L"User", publisher, pin,
        FactsAt(download)};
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

// The signer rule as the verification applies it: the publisher's name exactly, nothing like it.
TEST_F(RunSignedProgramTest, VerifyProgramMatchesThePublisherExactly) {
    const std::wstring directory =
        ProgramFolder(L"exact", L"signed.exe", kDownload).wstring() + L"\\";
    WindowsSystemServices system;
    const auto accepted = [&](const std::wstring& publisher) {
        return system.VerifyProgram(StartIn(directory, publisher, L"")).Verdict.Accepted;
    };
    EXPECT_TRUE(accepted(kPublisher));
    EXPECT_FALSE(accepted(L""));
    EXPECT_FALSE(accepted(L"kestrin test publisher"));
    EXPECT_FALSE(accepted(L"Kestrin Test"));
    EXPECT_FALSE(accepted(std::wstring(test::kTestPublisherWide) + L" "));
}

std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    return text;
}

// With UpdatePublisherKey set, the signer's key must match it as well as its name.
TEST_F(RunSignedProgramTest, VerifyProgramHoldsTheSignerToThePinnedKey) {
    const std::wstring publisherPin = PinOf(L"publisher");
    const struct {
        const char* name;
        const wchar_t* file;
        std::wstring pin;
        bool passes;
    } rows[] = {
        {"no pin: the name is enough, as without the setting", L"signed.exe", L"", true},
        {"no pin: a certificate of the same name passes", L"same-name-other-key.exe", L"", true},
        {"the publisher's key", L"signed.exe", publisherPin, true},
        {"the publisher's key in capitals", L"signed.exe", Upper(publisherPin), true},
        {"the same name with another key", L"same-name-other-key.exe", publisherPin, false},
        {"the right key of the wrong name", L"other-publisher.exe", PinOf(L"other"), false},
        {"a digit short", L"signed.exe", publisherPin.substr(1), false},
        {"a digit too many", L"signed.exe", publisherPin + L"0", false},
        {"not hex", L"signed.exe", std::wstring(64, L'z'), false},
        {"colons between the bytes", L"signed.exe",
         publisherPin.substr(0, 2) + L":" + publisherPin.substr(2), false},
    };
    WindowsSystemServices system;
    int folder = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::wstring directory =
            ProgramFolder(L"pin" + std::to_wstring(++folder), row.file, kDownload).wstring() +
            L"\\";
        const StartReport report = system.VerifyProgram(StartIn(directory, kPublisher, row.pin));
        EXPECT_EQ(report.Verdict.Accepted, row.passes);
        EXPECT_EQ(report.Failure, row.passes ? StartFailure::None : StartFailure::SignerRefused);
    }
}

// Anyone who may delete in the program folder could put another file at the download's name
// between the download and its check, even one signed by the same publisher: only the file that
// the download wrote is checked and started, and none when its identity is unknown.
TEST_F(RunSignedProgramTest, RefusesAFileThatIsNotTheOneDownloaded) {
    const fs::path folder = ProgramFolder(L"swap", L"signed.exe", kDownload);
    const std::wstring directory = folder.wstring() + L"\\";
    const ProgramStart written = StartIn(directory, kPublisher, L"");
    ASSERT_TRUE(written.Written.has_value());
    // The downloaded file lives on elsewhere (its identity is not reused), and another copy of
    // the same signed program takes its name.
    fs::rename(directory + kDownload, root_ / L"downloaded.exe");
    fs::copy_file(test::Signed(L"signed.exe"), directory + kDownload);

    ProgramStart unknown = written;
    unknown.Written.reset();
    WindowsSystemServices system;
    for (const ProgramStart& start : {written, unknown}) {
        for (const bool run : {false, true}) {
            SCOPED_TRACE(std::string(start.Written ? "swapped" : "unknown") +
                         (run ? ", run" : ", verify"));
            const StartReport report =
                run ? system.RunSignedProgram(start) : system.VerifyProgram(start);
            EXPECT_EQ(report.Failure, StartFailure::CannotOpen);
            EXPECT_EQ(report.SystemError, static_cast<unsigned long>(ERROR_FILE_INVALID));
            EXPECT_FALSE(report.Verdict.Accepted);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_FALSE(fs::exists(directory + L"UpdateContractor.exe"));
    // The file that was downloaded is still accepted where it stands.
    fs::rename(directory + kDownload, root_ / L"swapped-in.exe");
    fs::rename(root_ / L"downloaded.exe", directory + kDownload);
    EXPECT_EQ(system.VerifyProgram(written).Failure, StartFailure::None);
}

// The image that a new process was made from is judged by its file: the held file lets it run,
// any other file, however alike, ends it before it ran.
TEST_F(RunSignedProgramTest, AStartedProcessRunsOnlyWhenItsImageIsTheHeldFile) {
    const fs::path folder = ProgramFolder(L"image", L"signed.exe", L"UpdateContractor.exe");
    const fs::path program = folder / L"UpdateContractor.exe";
    fs::copy_file(program, folder / L"copy.exe");
    const FileHandle held = OpenProgramFileLocked(program.wstring());
    const FileHandle copy = OpenProgramFileLocked((folder / L"copy.exe").wstring());
    ASSERT_TRUE(held && copy);
    const AnsiString ansiProgram = StringToAnsi(program.wstring());
    const AnsiString work = StringToAnsi((folder / L"User").wstring());

    EXPECT_EQ(RunProgramChecked(ansiProgram, "", work,
                                [&copy](HANDLE process) { return IsImageOf(process, copy); }),
              CheckedStart::Refused);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_FALSE(fs::exists(record_));

    EXPECT_EQ(RunProgramChecked(ansiProgram, "", work,
                                [&held](HANDLE process) { return IsImageOf(process, held); }),
              CheckedStart::Started);
    EXPECT_TRUE(WaitForRecord().has_value());
}

// The check's probe of the program folder makes, renames and removes files of its own, and never
// replaces or removes one that stood at either of its names.
TEST_F(RunSignedProgramTest, InspectProgramFolderRemovesOnlyWhatItMade) {
    const fs::path folder = ProgramFolder(L"probe", L"signed.exe", L"UpdateContractor.exe");
    const std::wstring directory = folder.wstring() + L"\\";
    const std::wstring stem = directory + L"UpdateCheck-" + std::to_wstring(GetCurrentProcessId());
    WindowsSystemServices system;

    ProgramFolderFacts facts = system.InspectProgramFolder(directory);
    EXPECT_TRUE(facts.CanCreate);
    EXPECT_EQ(facts.StartCheck, StartPathVerdict::SameFile);
    EXPECT_EQ(EntryAt(stem + L".part"), EntryKind::None);
    EXPECT_EQ(EntryAt(stem + L".tmp"), EntryKind::None);

    test::WriteAll(stem + L".tmp", "not the probe's");
    facts = system.InspectProgramFolder(directory);
    EXPECT_TRUE(facts.CanCreate);
    EXPECT_FALSE(facts.StartCheck.has_value()) << "no place to put the probe";
    EXPECT_EQ(test::ReadAll(stem + L".tmp"), "not the probe's");
    EXPECT_EQ(EntryAt(stem + L".part"), EntryKind::None);
    EXPECT_TRUE(RemoveEntry(stem + L".tmp"));

    // A link at the probe's name is never followed to make a file where it points.
    const fs::path target = root_ / L"planted-target";
    test::MakeSymlink(target, stem + L".part");
    facts = system.InspectProgramFolder(directory);
    EXPECT_FALSE(facts.CanCreate);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(RemoveEntry(stem + L".part"));
}

TEST(WindowsSystemServicesTest, ProgramDirectoryIsThisProgramsFolderWithABackslash) {
    WindowsSystemServices system;
    EXPECT_EQ(system.ProgramDirectory(), test::ThisProgramFolder().wstring() + L"\\");
}

}  // namespace
}  // namespace kestrin
