// What Update.exe trusts, seen from outside: the real program under Wine against the e2e servers.
// - It loads the system libraries that are not KnownDLLs from the system folder only: a library
//   of the same name dropped beside the program, or in the folder User that becomes the current
//   directory before the update program starts, is never loaded. So does UpdateCheck.exe, from
//   its own folder as the current directory. Checked with such libraries
//   planted (Wine told to prefer them, so that it searches the program's folder as Windows does),
//   and in the import table of the built program file.
// - With the setting UpdatePublisherKey, a list of one or more pins, it starts only an update
//   program whose signer has one of those keys, and nothing at all when an entry is malformed.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "tests/support/RealProgram.h"
#include "tests/e2e/UpdateWatcher.h"
#include "tests/support/TestServers.h"
#include "tests/support/TestSigning.h"

namespace kestrin::test {
namespace {

namespace servers = test::servers::run;  // the address table, tests/servers/addresses

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The e2e server that serves the update program signed by the test publisher.

// The libraries that Update.exe needs and that are not KnownDLLs, and bcrypt, which crypt32 loads;
// uxtheme, which the window system loads by name once the first window exists (under Wine, from
// the search path that SetDefaultDllDirectories narrows to the system folder).
constexpr const wchar_t* kPlantedNames[] = {L"wininet.dll", L"wintrust.dll", L"crypt32.dll",
                                            L"bcrypt.dll", L"uxtheme.dll"};

// Tells Wine, for the life of the object, to prefer a library found on the search path over its
// own for the programs named `program`, as Windows does for every library that is not a KnownDLL.
// (Wine keeps WINEDLLOVERRIDES from the programs that a program starts; its per-program registry
// key reaches them.)
class PreferPlantedLibraries {
  public:
    explicit PreferPlantedLibraries(const std::wstring& program)
        : app_(L"Software\\Wine\\AppDefaults\\" + program) {
        Remove();
        const std::wstring key = app_ + L"\\DllOverrides";
        for (const wchar_t* name : kPlantedNames) {
            const std::wstring value = fs::path(name).stem().wstring();
            const LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(),
                                                   REG_SZ, kOrder, sizeof(kOrder));
            EXPECT_EQ(status, ERROR_SUCCESS)
                << "cannot set the load order of " << WideToUtf8(value);
        }
    }
    PreferPlantedLibraries(const PreferPlantedLibraries&) = delete;
    PreferPlantedLibraries& operator=(const PreferPlantedLibraries&) = delete;
    ~PreferPlantedLibraries() { Remove(); }

  private:
    static constexpr wchar_t kOrder[] = L"native,builtin";

    void Remove() const { RegDeleteTreeW(HKEY_CURRENT_USER, app_.c_str()); }

    std::wstring app_;
};

// A program folder (RealProgram.h) whose Update.ini names the server of the signed update program.
class ProgramFolderTest : public ::testing::Test {
  protected:
    void SetUp() override { WriteSettings(""); }

    void WriteSettings(const std::string& publisherKey) {
        WriteAll(folder_.Path() / L"Update.ini",
                 std::string("[Settings]\r\nServerAddress=") + servers::kSigned +
                     "\r\nServerUser=" + servers::kUser +
                     "\r\nServerPassword=" + servers::kPassword +
                     "\r\nServerSite=" + servers::kSite + "\r\nUpdatePublisher=" + kTestPublisher +
                     "\r\nUpdatePublisherKey=" + publisherKey + "\r\n");
    }

    RunReport Run() {
        RunOptions options;
        options.programFolder = folder_.Path();
        options.recordFile = folder_.RecordFile();
        return RunUpdate(options);
    }

    ProgramFolder folder_{L"trust-" + FolderName()};

  private:
    // The test's name as a folder name: a parameterised case's "Name/Row" becomes "Name-Row".
    static std::wstring FolderName() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        return Utf8ToWide(name);
    }
};

class DllPlantingTest : public ProgramFolderTest {
  protected:
    // Every planted library that left its mark, as "<folder>\<name>".
    std::vector<std::wstring> LoadedPlants() const {
        std::vector<std::wstring> loaded;
        for (const fs::path& where : {folder_.Path(), folder_.Path() / L"User"}) {
            for (const wchar_t* name : kPlantedNames) {
                if (fs::exists(where / (std::wstring(name) + L".loaded"))) {
                    loaded.push_back(where.filename().wstring() + L"\\" + name);
                }
            }
        }
        return loaded;
    }
};

TEST_F(DllPlantingTest, LibrariesPlantedBesideTheProgramOrInUserAreNeverLoaded) {
    const fs::path plant = ThisProgramFolder() / L"planted-dll.dll";
    for (const fs::path& where : {folder_.Path(), folder_.Path() / L"User"}) {
        for (const wchar_t* name : kPlantedNames) {
            fs::copy_file(plant, where / name);
        }
    }
    RunReport report;
    {
        const PreferPlantedLibraries preferPlanted(L"Update.exe");
        report = Run();
    }
    ASSERT_TRUE(report.started) << "error " << report.startError;
    const std::vector<std::wstring> loaded = LoadedPlants();
    EXPECT_TRUE(loaded.empty()) << "loaded: " << WideToUtf8(loaded.front());
    ASSERT_TRUE(report.exited);
    EXPECT_EQ(report.exitCode, 0u);

    // The run still did its work with the system's own libraries: it handed over.
    EXPECT_TRUE(folder_.WaitForRecord(milliseconds(15000))) << "the update program was not started";
    EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading}));
}

// The deployers' check, run from the program folder as deployers run it (often from a Downloads
// folder, and perhaps elevated), goes through every step with the system's own libraries.
TEST_F(DllPlantingTest, LibrariesPlantedBesideUpdateCheckAreNeverLoaded) {
    const fs::path check = folder_.Path() / L"UpdateCheck.exe";
    fs::copy_file(ThisProgramFolder() / L"UpdateCheck.exe", check);
    const fs::path plant = ThisProgramFolder() / L"planted-dll.dll";
    for (const wchar_t* name : kPlantedNames) {
        fs::copy_file(plant, folder_.Path() / name);
    }
    DWORD exitCode = STILL_ACTIVE;
    {
        const PreferPlantedLibraries preferPlanted(L"UpdateCheck.exe");
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        std::wstring commandLine = L"\"" + check.wstring() + L"\"";
        ASSERT_TRUE(CreateProcessW(check.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                   CREATE_NO_WINDOW, nullptr, folder_.Path().c_str(), &startup,
                                   &process))
            << "cannot start UpdateCheck.exe: " << GetLastError();
        CloseHandle(process.hThread);
        if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 1);
            ADD_FAILURE() << "UpdateCheck.exe did not end in time";
        }
        GetExitCodeProcess(process.hProcess, &exitCode);
        CloseHandle(process.hProcess);
    }
    const std::vector<std::wstring> loaded = LoadedPlants();
    EXPECT_TRUE(loaded.empty()) << "loaded: " << WideToUtf8(loaded.front());
    // Every step ok, the signature check included: the system's own libraries did the work.
    EXPECT_EQ(exitCode, 0u);
}

// The pin of a certificate of the signing material (publisher, impostor) as openssl computed it.
std::string PinOf(const char* certificate) {
    const std::string pin =
        ReadPin(BuildFolder() / L"signing" / (std::string(certificate) + ".pin"));
    EXPECT_EQ(pin.size(), 64u) << "no pin made for " << certificate;
    return pin;
}

// One setting of UpdatePublisherKey against the served program, which the publisher signed. A
// renewed certificate with a new key is rolled out as a list: the machines carry both pins for a
// while. "impostor" stands for a key that signs with the publisher's name (the old or the new key
// that is not the signer's), "other" for a third key.
struct KeyRow {
    const char* name;
    // Each entry the pin of that certificate of the signing material, or else the text itself.
    std::vector<std::string> entries;
    bool starts;
};

const KeyRow kKeyRows[] = {
    {"TheSignersKey", {"publisher"}, true},
    {"AnotherKeyWithTheSignersName", {"impostor"}, false},
    {"AnotherKeyThenTheSigners", {"impostor", "publisher"}, true},
    {"TheSignersKeyThenAnother", {"publisher", "impostor"}, true},
    {"TwoOtherKeys", {"impostor", "other"}, false},
    {"TheSignersKeyAndAMalformedEntry", {"publisher", "impostor", "not-a-pin"}, false},
};

void PrintTo(const KeyRow& row, std::ostream* out) {
    *out << row.name;
}

class PublisherKeyTest : public ProgramFolderTest, public ::testing::WithParamInterface<KeyRow> {};

TEST_P(PublisherKeyTest, TheUpdateProgramStartsOnlyWhenAPinOfAWellFormedListIsItsSignersKey) {
    std::string setting;
    for (const std::string& entry : GetParam().entries) {
        const bool certificate = entry == "publisher" || entry == "impostor" || entry == "other";
        setting += (setting.empty() ? "" : " , ") + (certificate ? PinOf(entry.c_str()) : entry);
    }
    WriteSettings(setting);
    const RunReport report = Run();
    ASSERT_TRUE(report.exited);
    if (GetParam().starts) {
        EXPECT_TRUE(folder_.WaitForRecord(milliseconds(15000)))
            << "the update program was not started";
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading}));
    } else {
        EXPECT_EQ(report.statusTexts,
                  (std::vector<std::wstring>{kDownloading,
                                             L"Can not run the downloaded update program."}));
        EXPECT_FALSE(folder_.WaitForRecord(milliseconds(300))) << "a program was started";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PublisherKeyTest, ::testing::ValuesIn(kKeyRows),
                         [](const ::testing::TestParamInfo<KeyRow>& row) {
                             return std::string(row.param.name);
                         });

// What a PE32+ program file imports, through its import table and its delay-import table.
struct Imports {
    std::vector<std::string> libraries;
    std::set<std::string> functions;  // imported by name, of any library
};

// The imports of the program file `program`. Fails the test when the file is not one.
Imports ImportsOf(const fs::path& program) {
    const std::string image = ReadAll(program);
    Imports imports;
    const auto fits = [&](std::size_t offset, std::size_t size) {
        return offset <= image.size() && size <= image.size() - offset;
    };
    IMAGE_DOS_HEADER dos;
    if (!fits(0, sizeof(dos))) {
        ADD_FAILURE() << "not a program file";
        return imports;
    }
    std::memcpy(&dos, image.data(), sizeof(dos));
    IMAGE_NT_HEADERS64 nt;
    const auto ntOffset = static_cast<std::size_t>(dos.e_lfanew);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || !fits(ntOffset, sizeof(nt))) {
        ADD_FAILURE() << "not a program file";
        return imports;
    }
    std::memcpy(&nt, image.data() + ntOffset, sizeof(nt));
    if (nt.Signature != IMAGE_NT_SIGNATURE ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        ADD_FAILURE() << "not a PE32+ program file";
        return imports;
    }
    const std::size_t sectionsOffset = ntOffset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                                       nt.FileHeader.SizeOfOptionalHeader;
    std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
    if (!fits(sectionsOffset, sections.size() * sizeof(IMAGE_SECTION_HEADER))) {
        ADD_FAILURE() << "section table out of the file";
        return imports;
    }
    std::memcpy(sections.data(), image.data() + sectionsOffset,
                sections.size() * sizeof(IMAGE_SECTION_HEADER));
    // The file offset of a relative virtual address; nothing when no section holds it.
    const auto offsetOf = [&](std::uint32_t rva) -> std::optional<std::size_t> {
        for (const IMAGE_SECTION_HEADER& section : sections) {
            if (rva >= section.VirtualAddress &&
                rva - section.VirtualAddress < section.SizeOfRawData) {
                return std::size_t{section.PointerToRawData} + (rva - section.VirtualAddress);
            }
        }
        return std::nullopt;
    };
    const auto nameAt = [&](std::uint32_t rva) -> std::string {
        const std::optional<std::size_t> at = offsetOf(rva);
        if (!at || *at >= image.size()) {
            ADD_FAILURE() << "name out of the file";
            return {};
        }
        return std::string(image.c_str() + *at);
    };
    // The functions named in a table of 64-bit thunks that ends with a zero one; a thunk with its
    // top bit set imports by number.
    const auto readThunks = [&](std::uint32_t rva) {
        std::optional<std::size_t> at = offsetOf(rva);
        for (; at && fits(*at, sizeof(std::uint64_t)); *at += sizeof(std::uint64_t)) {
            std::uint64_t thunk = 0;
            std::memcpy(&thunk, image.data() + *at, sizeof(thunk));
            if (thunk == 0) {
                return;
            }
            if ((thunk & IMAGE_ORDINAL_FLAG64) == 0) {
                // IMAGE_IMPORT_BY_NAME: a 16-bit hint, then the name.
                imports.functions.insert(nameAt(static_cast<std::uint32_t>(thunk) + 2));
            }
        }
        ADD_FAILURE() << "thunk table out of the file";
    };
    // Both tables are arrays of fixed-size entries that end with an all-zero entry; the name's
    // address is at `nameField` within an entry, that of its table of names at `thunksField`.
    const auto readTable = [&](int directory, std::size_t entrySize, std::size_t nameField,
                               std::size_t thunksField) {
        const IMAGE_DATA_DIRECTORY& entry = nt.OptionalHeader.DataDirectory[directory];
        if (entry.VirtualAddress == 0) {
            return;
        }
        std::optional<std::size_t> at = offsetOf(entry.VirtualAddress);
        for (; at && fits(*at, entrySize); *at += entrySize) {
            std::uint32_t nameRva = 0;
            std::memcpy(&nameRva, image.data() + *at + nameField, sizeof(nameRva));
            if (nameRva == 0) {
                return;
            }
            imports.libraries.push_back(nameAt(nameRva));
            std::uint32_t thunksRva = 0;
            std::memcpy(&thunksRva, image.data() + *at + thunksField, sizeof(thunksRva));
            readThunks(thunksRva);
        }
        ADD_FAILURE() << "import table " << directory << " out of the file";
    };
    readTable(IMAGE_DIRECTORY_ENTRY_IMPORT, sizeof(IMAGE_IMPORT_DESCRIPTOR),
              offsetof(IMAGE_IMPORT_DESCRIPTOR, Name),
              offsetof(IMAGE_IMPORT_DESCRIPTOR, OriginalFirstThunk));
    readTable(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT, sizeof(IMAGE_DELAYLOAD_DESCRIPTOR),
              offsetof(IMAGE_DELAYLOAD_DESCRIPTOR, DllNameRVA),
              offsetof(IMAGE_DELAYLOAD_DESCRIPTOR, ImportNameTableRVA));
    return imports;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TEST(UpdateProgramImportsTest, AreKnownDllsOnly) {
    // The KnownDLLs of Windows 10 (x64): the system maps these from its own folder whatever
    // stands beside a program. wininet, wintrust and crypt32 are not among them.
    const std::set<std::string> knownDlls = {
        "advapi32.dll", "clbcatq.dll",    "combase.dll",  "comdlg32.dll", "coml2.dll",
        "difxapi.dll",  "gdi32.dll",      "gdiplus.dll",  "imagehlp.dll", "imm32.dll",
        "kernel32.dll", "kernelbase.dll", "msctf.dll",    "msvcrt.dll",   "normaliz.dll",
        "nsi.dll",      "ntdll.dll",      "ole32.dll",    "oleaut32.dll", "psapi.dll",
        "rpcrt4.dll",   "sechost.dll",    "setupapi.dll", "shcore.dll",   "shell32.dll",
        "shlwapi.dll",  "user32.dll",     "wldap32.dll",  "ws2_32.dll"};
    const std::vector<std::string> imported =
        ImportsOf(ThisProgramFolder() / L"Update.exe").libraries;
    ASSERT_FALSE(imported.empty());
    for (const std::string& name : imported) {
        EXPECT_TRUE(knownDlls.count(Lower(name)) == 1) << name << " is not a KnownDLL";
    }
}

// Windows 7 without its 2011 loader update has no SetDefaultDllDirectories: a program that
// imports it does not start there at all. Both programs look it up at run time instead.
TEST(UpdateProgramImportsTest, StartOnTheLoaderOfWindows7) {
    for (const wchar_t* program : {L"Update.exe", L"UpdateCheck.exe"}) {
        SCOPED_TRACE(WideToUtf8(program));
        const Imports imports = ImportsOf(ThisProgramFolder() / program);
        // The reader does see the functions that are imported by name.
        EXPECT_EQ(imports.functions.count("GetProcAddress"), 1U);
        for (const char* function :
             {"SetDefaultDllDirectories", "AddDllDirectory", "RemoveDllDirectory"}) {
            EXPECT_EQ(imports.functions.count(function), 0U) << function << " is imported";
        }
    }
}

}  // namespace
}  // namespace kestrin::test
