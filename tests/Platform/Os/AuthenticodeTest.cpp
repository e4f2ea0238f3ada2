#include "Platform/Os/Authenticode.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/File/File.h"
#include "Main/WindowsSystemServices.h"
#include "StrLib/StrLib.h"
#include "tests/helpers/Symlink.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::MakeSymlink;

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

// The pin of a certificate of the fixture (publisher, other, impostor) as openssl computed it.
std::wstring PinOf(const wchar_t* certificate) {
    std::ifstream in(Signed((std::wstring(certificate) + L".pin").c_str()));
    std::string pin;
    in >> pin;
    EXPECT_EQ(pin.size(), 64u) << "no pin made for " << WideToUtf8(certificate);
    return Utf8ToWide(pin);
}

SignatureInfo InspectFile(const fs::path& file) {
    const FileHandle handle = OpenProgramFileLocked(file.wstring());
    if (!handle) {
        ADD_FAILURE() << "cannot open " << file.string();
        return {};
    }
    return InspectSignature(handle, file.wstring());
}

struct InspectRow {
    const wchar_t* file;
    bool valid;
    const wchar_t* signer;       // nullptr: not checked
    const wchar_t* certificate;  // whose pin SignerKeyPin is; nullptr: empty; L"": not checked
};

TEST(InspectSignatureTest, ReadsTheSignerAndThePinOfItsKey) {
    const InspectRow rows[] = {
        {L"signed.exe", true, kPublisher, L"publisher"},
        {L"other-publisher.exe", true, kOtherPublisher, L"other"},
        {L"same-name-other-key.exe", true, kPublisher, L"impostor"},
        {L"unsigned.exe", false, L"", nullptr},
        {L"tampered.exe", false, nullptr, L""},
    };
    for (const InspectRow& row : rows) {
        SCOPED_TRACE(WideToUtf8(row.file));
        const SignatureInfo info = InspectFile(Signed(row.file));
        EXPECT_EQ(info.Valid, row.valid);
        EXPECT_EQ(info.Status == 0, row.valid) << std::hex << info.Status;
        if (row.signer != nullptr) {
            EXPECT_EQ(info.SignerName, row.signer);
        }
        if (row.certificate == nullptr) {
            EXPECT_EQ(info.SignerKeyPin, L"");
        } else if (*row.certificate != L'\0') {
            EXPECT_EQ(info.SignerKeyPin, PinOf(row.certificate));
        }
    }
    // The impostor's certificate carries the publisher's name but not its key.
    EXPECT_NE(PinOf(L"publisher"), PinOf(L"impostor"));
}

TEST(IsSignedByTest, MatchesThePublisherExactly) {
    const fs::path file = Signed(L"signed.exe");
    const FileHandle handle = OpenProgramFileLocked(file.wstring());
    ASSERT_TRUE(handle);
    EXPECT_TRUE(IsSignedBy(handle, file.wstring(), kPublisher, L""));
    EXPECT_FALSE(IsSignedBy(handle, file.wstring(), L"", L""));
    EXPECT_FALSE(IsSignedBy(handle, file.wstring(), L"kestrin test publisher", L""));
    EXPECT_FALSE(IsSignedBy(handle, file.wstring(), L"Kestrin Test", L""));
    EXPECT_FALSE(IsSignedBy(handle, file.wstring(), L"Kestrin Test Publisher ", L""));
}

std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    return text;
}

struct PinRow {
    const char* name;
    const wchar_t* file;
    std::wstring pin;
    bool passes;
};

TEST(IsSignedByTest, HoldsTheSignerToThePinnedKey) {
    const std::wstring publisherPin = PinOf(L"publisher");
    const PinRow rows[] = {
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
    for (const PinRow& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = Signed(row.file);
        const FileHandle handle = OpenProgramFileLocked(file.wstring());
        ASSERT_TRUE(handle);
        EXPECT_EQ(IsSignedBy(handle, file.wstring(), kPublisher, row.pin), row.passes);
    }
}

// A scratch folder holding a copy of one of the signed programs as UpdateContractor.exe.
class ScratchFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temp);
        // A parameterised case is named "Case/Row": one folder, not two.
        std::wstring name =
            Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::replace(name.begin(), name.end(), L'/', L'-');
        root_ = fs::path(temp) /
                (L"kestrin-os-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name);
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
        // The links go first, as themselves: under Wine, deleting a Unix link deletes its target
        // and leaves the link dangling, which no Windows call can remove afterwards.
        for (const fs::path& link : links_) {
            EXPECT_TRUE(RemoveEntry(link)) << link.string();
        }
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

    // A symbolic link at `at` to `target`, removed before the scratch folder.
    void PlantLink(const fs::path& target, const fs::path& at) {
        links_.push_back(at);
        MakeSymlink(target, at);
    }

    fs::path root_;
    fs::path record_;
    std::wstring savedDirectory_;
    std::vector<fs::path> links_;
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

TEST_F(OpenProgramFileLockedTest, OpensTheFileByAnySpellingOfItsPath) {
    const std::wstring folder = ProgramFolder(L"p", L"signed.exe").wstring();
    std::wstring upper = folder + L"\\UPDATECONTRACTOR.EXE";
    std::wstring slashes = folder + L"/UpdateContractor.exe";
    for (wchar_t& c : slashes) {
        c = c == L'\\' ? L'/' : c;
    }
    for (const std::wstring& path :
         {folder + L"\\UpdateContractor.exe", upper, slashes, folder + L"\\.\\UpdateContractor.exe",
          folder + L"\\User\\..\\UpdateContractor.exe",
          L"\\\\?\\" + folder + L"\\UpdateContractor.exe"}) {
        EXPECT_TRUE(OpenProgramFileLocked(path)) << WideToUtf8(path);
    }
}

// A link planted at the program's path: the file reached is not the file that the path names,
// and a start by the path could run another one once the link had been turned elsewhere. (Under
// Wine the link is a Unix one, which reads as a plain file: the final path of the handle is what
// gives it away.)
TEST_F(OpenProgramFileLockedTest, RefusesALinkAndAFolder) {
    const fs::path real = ProgramFolder(L"real", L"signed.exe") / L"UpdateContractor.exe";
    const fs::path link = root_ / L"UpdateContractor.exe";
    PlantLink(real, link);
    fs::create_directories(root_ / L"folder.exe");
    EXPECT_FALSE(OpenProgramFileLocked(link.wstring()));
    EXPECT_FALSE(OpenProgramFileLocked((root_ / L"folder.exe").wstring()));
    EXPECT_TRUE(OpenProgramFileLocked(real.wstring()));
}

using RunSignedProgramTest = ScratchFolder;

TEST_F(RunSignedProgramTest, StartsAProgramOfThePublisherWithItsWorkingDirectory) {
    // Without a pin, and with the pin of the publisher's key.
    for (const std::wstring& pin : {std::wstring(), PinOf(L"publisher")}) {
        SCOPED_TRACE(WideToUtf8(pin));
        fs::remove(record_);
        const std::wstring folder =
            ProgramFolder(L"good" + std::to_wstring(pin.size()), L"signed.exe").wstring() + L"\\";
        WindowsSystemServices system;
        ASSERT_TRUE(system.RunSignedProgram(folder + L"UpdateContractor.exe", folder + L"User",
                                            kPublisher, pin));
        const std::optional<std::string> commandLine = WaitForRecord();
        ASSERT_TRUE(commandLine.has_value());
        EXPECT_EQ(Utf8ToWide(*commandLine), folder + L"UpdateContractor.exe ");
    }
}

enum class Pin { None, Publisher, Malformed };

struct Refusal {
    const char* name;
    const wchar_t* file;
    const wchar_t* publisher;
    bool userFolder;
    Pin pin = Pin::None;
    bool viaLink = false;  // UpdateContractor.exe is a link to the file, kept elsewhere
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
    if (row.viaLink) {
        const fs::path elsewhere = root_ / L"elsewhere.exe";
        fs::rename(folder / L"UpdateContractor.exe", elsewhere);
        PlantLink(elsewhere, folder / L"UpdateContractor.exe");
    }
    const std::wstring pins[] = {L"", PinOf(L"publisher"), L"not a pin"};
    const std::wstring directory = folder.wstring() + L"\\";
    WindowsSystemServices system;
    EXPECT_FALSE(system.RunSignedProgram(directory + L"UpdateContractor.exe", directory + L"User",
                                         row.publisher, pins[static_cast<int>(row.pin)]));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(record_));
    // Nothing holds the file any more.
    EXPECT_TRUE(RemoveEntry(directory + L"UpdateContractor.exe"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RunSignedProgramRefusalTest,
    ::testing::Values(Refusal{"Unsigned", L"unsigned.exe", kPublisher, true},
                      Refusal{"Tampered", L"tampered.exe", kPublisher, true},
                      Refusal{"OtherPublisher", L"other-publisher.exe", kPublisher, true},
                      Refusal{"EmptyPublisher", L"signed.exe", L"", true},
                      Refusal{"UserFolderMissing", L"signed.exe", kPublisher, false},
                      Refusal{"SameNameOtherKey", L"same-name-other-key.exe", kPublisher, true,
                              Pin::Publisher},
                      Refusal{"MalformedPin", L"signed.exe", kPublisher, true, Pin::Malformed},
                      Refusal{"ProgramIsALink", L"signed.exe", kPublisher, true, Pin::None, true}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return row.param.name; });

TEST_F(RunSignedProgramTest, RefusesAPathThatTheAnsiCodePageCannotHold) {
    // U+0416 (Cyrillic Zhe) is in no Western code page; its 8-bit form would name another path.
    const std::wstring folder = ProgramFolder(L"\u0416", L"signed.exe").wstring() + L"\\";
    if (StringFromAnsi(StringToAnsi(folder)) == folder) {
        GTEST_SKIP() << "the ANSI code page holds the test character";
    }
    WindowsSystemServices system;
    EXPECT_FALSE(system.RunSignedProgram(folder + L"UpdateContractor.exe", folder + L"User",
                                         kPublisher, L""));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(record_));
}

TEST(WindowsSystemServicesTest, ProgramDirectoryIsThisProgramsFolderWithABackslash) {
    WindowsSystemServices system;
    EXPECT_EQ(system.ProgramDirectory(), ThisProgramDirectory().wstring() + L"\\");
}

}  // namespace
}  // namespace kestrin
