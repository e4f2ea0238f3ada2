#include "Execute/Execute.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Platform/Exception.h"
#include "tests/support/BuildTree.h"
#include "tests/support/Scratch.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

struct Record {
    std::wstring commandLine;
    std::wstring directory;
};

std::wstring CurrentDirectory() {
    wchar_t buffer[32768];
    const DWORD n = GetCurrentDirectoryW(32768, buffer);
    return std::wstring(buffer, n);
}

// A scratch folder with a copy of the recorder, and the record file it writes to. The current
// directory is put back afterwards, since RunProgram changes it.
class RunProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        savedDirectory_ = CurrentDirectory();
        scratch_ = test::NewScratchFolder(L"kestrin-exec-");
        root_ = scratch_.Path();
        fs::create_directories(root_ / "work");
        recorder_ = root_ / "recorder.exe";
        fs::copy_file(test::ThisProgramFolder() / "recorder.exe", recorder_);
        recordFile_ = root_ / "record.txt";
        SetEnvironmentVariableW(L"KESTRIN_RECORD", recordFile_.c_str());
    }

    void TearDown() override {
        SetCurrentDirectoryW(savedDirectory_.c_str());
        SetEnvironmentVariableW(L"KESTRIN_RECORD", nullptr);
    }

    // The recorder's record, once it has written it (RunProgram does not wait for it).
    std::optional<Record> WaitForRecord(
        std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(recordFile_)) {
                std::ifstream in(recordFile_, std::ios::binary);
                std::stringstream all;
                all << in.rdbuf();
                std::string text = all.str();
                const size_t first = text.find('\n');
                const size_t second = text.find('\n', first + 1);
                if (first != std::string::npos && second != std::string::npos) {
                    return Record{Utf8ToWide(text.substr(0, first)),
                                  Utf8ToWide(text.substr(first + 1, second - first - 1))};
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    static AnsiString Ansi(const fs::path& path) { return StringToAnsi(path.wstring()); }

    std::wstring savedDirectory_;
    ScratchFolder scratch_;
    fs::path root_;
    fs::path recorder_;
    fs::path recordFile_;
};

TEST_F(RunProgramTest, CommandLineIsPathSpaceAndParametersUnquoted) {
    fs::create_directories(root_ / "with space");
    const fs::path spaced = root_ / "with space" / "the recorder.exe";
    fs::copy_file(recorder_, spaced);
    const struct {
        fs::path program;
        AnsiString parameters;
    } cases[] = {
        {recorder_, ""},
        {recorder_, "one two  three"},
        {spaced, ""},
        {spaced, "-x \"quoted\""},
    };
    for (const auto& c : cases) {
        fs::remove(recordFile_);
        ASSERT_TRUE(RunProgram(Ansi(c.program), c.parameters, Ansi(root_ / "work")));
        const auto record = WaitForRecord();
        ASSERT_TRUE(record.has_value()) << c.parameters;
        EXPECT_EQ(record->commandLine, c.program.wstring() + L" " + StringFromAnsi(c.parameters));
    }
}

// How the new process sees its directory, as Windows reports a current directory.
std::wstring Normalized(std::wstring directory) {
    while (directory.size() > 3 && directory.back() == L'\\') {
        directory.pop_back();
    }
    return AsciiUpperCase(directory);
}

TEST_F(RunProgramTest, WorkingDirectoryWithAndWithoutTrailingBackslashes) {
    const std::wstring work = (root_ / "work").wstring();
    const struct { std::wstring given; } cases[] = {{work}, {work + L"\\"}, {work + L"\\\\"}};
    for (const auto& c : cases) {
        fs::remove(recordFile_);
        ASSERT_TRUE(RunProgram(Ansi(recorder_), "", StringToAnsi(c.given)));
        EXPECT_EQ(Normalized(CurrentDirectory()), Normalized(work));
        const auto record = WaitForRecord();
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(Normalized(record->directory), Normalized(work));
    }
}

// Every start asks for system images first; Wine takes the attribute (it loads its own
// libraries whatever the policy says), so here the start with it is the one that runs, and it
// keeps its command line and working directory. Where a system refuses the attribute the same
// start goes without it, which this machine cannot show.
TEST_F(RunProgramTest, StartsPreferringSystemImagesWithItsCommandLineAndDirectory) {
    const std::wstring work = (root_ / "work").wstring();
    for (const bool checked : {false, true}) {
        SCOPED_TRACE(checked ? "RunProgramChecked" : "RunProgram");
        fs::remove(recordFile_);
        if (checked) {
            ASSERT_EQ(
                RunProgramChecked(Ansi(recorder_), "a b", Ansi(work), [](HANDLE) { return true; }),
                CheckedStart::Started);
        } else {
            ASSERT_TRUE(RunProgram(Ansi(recorder_), "a b", Ansi(work)));
        }
        EXPECT_TRUE(StartsPreferSystemImages());
        const auto record = WaitForRecord();
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->commandLine, recorder_.wstring() + L" a b");
        EXPECT_EQ(Normalized(record->directory), Normalized(work));
    }
}

TEST_F(RunProgramTest, MissingWorkingDirectoryRaisesAndStartsNothing) {
    const std::wstring before = CurrentDirectory();
    try {
        (void)RunProgram(Ansi(recorder_), "", Ansi(root_ / "no such folder"));
        FAIL() << "expected EInOutError";
    } catch (const EInOutError& error) {
        EXPECT_TRUE(error.ErrorCode() == ERROR_FILE_NOT_FOUND ||
                    error.ErrorCode() == ERROR_PATH_NOT_FOUND)
            << error.ErrorCode();
        EXPECT_STREQ(error.ClassName(), L"EInOutError");
    }
    EXPECT_EQ(CurrentDirectory(), before);
    EXPECT_FALSE(WaitForRecord(std::chrono::milliseconds(1500)).has_value());
}

TEST_F(RunProgramTest, MissingProgramGivesFalseAfterTheDirectoryChanged) {
    EXPECT_FALSE(RunProgram(Ansi(root_ / "missing.exe"), "", Ansi(root_ / "work")));
    EXPECT_EQ(Normalized(CurrentDirectory()), Normalized((root_ / "work").wstring()));
}

// A checked start hands the check a process that has run nothing yet, and lets it run only when
// the check says so; a refused or failing check ends it before it ran.
TEST_F(RunProgramTest, ACheckedStartRunsOnlyWhatTheCheckAccepts) {
    std::wstring imageSeen;
    bool ranBeforeAccepted = true;
    const ProcessCheck accept = [&](HANDLE process) {
        wchar_t name[MAX_PATH + 1] = {};
        DWORD size = MAX_PATH + 1;
        if (QueryFullProcessImageNameW(process, 0, name, &size)) {
            imageSeen.assign(name, size);
        }
        // Suspended, the recorder writes nothing however long the check takes.
        ranBeforeAccepted = WaitForRecord(std::chrono::milliseconds(700)).has_value();
        return true;
    };
    EXPECT_EQ(RunProgramChecked(Ansi(recorder_), "", Ansi(root_ / "work"), accept),
              CheckedStart::Started);
    EXPECT_FALSE(ranBeforeAccepted);
    EXPECT_EQ(AsciiUpperCase(imageSeen), AsciiUpperCase(recorder_.wstring()));
    EXPECT_TRUE(WaitForRecord().has_value());

    const struct {
        const char* name;
        ProcessCheck check;
    } refusals[] = {
        {"refused", [](HANDLE) { return false; }},
        {"the check fails", [](HANDLE) -> bool { throw std::runtime_error("cannot tell"); }},
    };
    for (const auto& row : refusals) {
        SCOPED_TRACE(row.name);
        fs::remove(recordFile_);
        EXPECT_EQ(RunProgramChecked(Ansi(recorder_), "", Ansi(root_ / "work"), row.check),
                  CheckedStart::Refused);
        EXPECT_FALSE(WaitForRecord(std::chrono::milliseconds(1500)).has_value());
    }
    EXPECT_EQ(RunProgramChecked(Ansi(root_ / "missing.exe"), "", Ansi(root_ / "work"),
                                [](HANDLE) { return true; }),
              CheckedStart::NotCreated);
}

// Lengths at and just past the 260 code units that a buffer holds. A text that fits goes on to
// change the directory; one that does not is refused before anything happens.
TEST_F(RunProgramTest, TextsOfExactly260UnitsFitAndLongerOnesAreRefused) {
    const std::wstring work = (root_ / "work").wstring();
    const std::wstring program = recorder_.wstring();

    // Command line: program path, one space, parameters.
    const size_t room = 260 - program.size() - 1;
    fs::remove(recordFile_);
    ASSERT_TRUE(RunProgram(Ansi(recorder_), AnsiString(room, 'p'), StringToAnsi(work)));
    const auto record = WaitForRecord();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->commandLine.size(), 260u);

    const std::wstring other = root_.wstring();
    SetCurrentDirectoryW(other.c_str());
    EXPECT_FALSE(RunProgram(Ansi(recorder_), AnsiString(room + 1, 'p'), StringToAnsi(work)));
    EXPECT_EQ(CurrentDirectory(), other) << "refused before the directory changes";

    // Program path: the command line holds it and one space, so 259 units is the longest that
    // gets as far as process creation (naming no file here); 260 makes a 261-unit command line.
    const std::wstring missing259 = work + L"\\" + std::wstring(259 - work.size() - 1, L'x');
    EXPECT_FALSE(RunProgram(StringToAnsi(missing259), "", StringToAnsi(work)));
    EXPECT_EQ(Normalized(CurrentDirectory()), Normalized(work));
    SetCurrentDirectoryW(other.c_str());
    EXPECT_FALSE(RunProgram(StringToAnsi(missing259 + L"x"), "", StringToAnsi(work)));
    EXPECT_EQ(CurrentDirectory(), other);

    // Working directory: 260 units is tried (and is missing); 261 is refused without an error,
    // unless its last unit is the backslash that the new process does not get.
    const std::wstring dir260 = work + L"\\" + std::wstring(260 - work.size() - 1, L'd');
    EXPECT_THROW((void)RunProgram(Ansi(recorder_), "", StringToAnsi(dir260)), EInOutError);
    EXPECT_FALSE(RunProgram(Ansi(recorder_), "", StringToAnsi(dir260 + L"d")));
    EXPECT_THROW((void)RunProgram(Ansi(recorder_), "", StringToAnsi(dir260 + L"\\")), EInOutError);
}

}  // namespace
}  // namespace kestrin
