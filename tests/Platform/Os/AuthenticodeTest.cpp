// The signature check and the hold on a program file, against programs signed at test time.
#include "Platform/Os/Authenticode.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Platform/File/File.h"
#include "StrLib/StrLib.h"
#include "tests/support/SignedProgramFolder.h"
#include "tests/support/TestSigning.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::kOtherPublisher;
using test::kPublisher;
using test::PinOf;
using test::Signed;
using test::SignedProgramFolder;

// Inspects a file through the same locked handle that the program check uses. A file that cannot
// be opened is recorded as a failure and gives an empty result, so callers need no check of their
// own. ADD_FAILURE is used because FAIL and ASSERT return without a value and do not compile in a
// function that returns one.
SignatureInfo InspectFile(const fs::path& file) {
    const FileHandle handle = OpenProgramFileLocked(file.wstring());
    if (!handle) {
        ADD_FAILURE() << "cannot open " << file.string();
        return {};
    }
    return InspectSignature(handle, file.wstring());
}

// One file and what its inspection should give. The null markers differ: a null signer skips the
// check, while a null certificate demands an empty pin. The unsigned row therefore expects an
// empty name and an empty pin, and the tampered row checks neither.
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
        // Valid and Status have to agree: the status is zero exactly when the signature is valid.
        // A failure prints the status in hex.
        EXPECT_EQ(info.Status == 0, row.valid) << std::hex << info.Status;
        if (row.signer != nullptr) {
            EXPECT_EQ(info.SignerName, row.signer);
        }
        // The null test has to come first, as the other branch reads the first character.
        if (row.certificate == nullptr) {
            EXPECT_EQ(info.SignerKeyPin, L"");
        } else if (*row.certificate != L'\0') {
            // For same-name-other-key.exe the name is the publisher's but the pin is the
            // impostor's, so the pin has to come from the signing key and not from the name.
            EXPECT_EQ(info.SignerKeyPin, PinOf(row.certificate));
        }
    }
    // The impostor's certificate carries the publisher's name but not its key.
    EXPECT_NE(PinOf(L"publisher"), PinOf(L"impostor"));
}

using OpenProgramFileLockedTest = SignedProgramFolder;

TEST_F(OpenProgramFileLockedTest, DeniesWritersAndDeletionButLetsReadersIn) {
    const fs::path file = ProgramFolder(L"p", L"signed.exe") / L"UpdateContractor.exe";
    // The lock is local to the loop body, so the hold for reading has ended before the one for
    // renaming is taken, and each is tested by itself.
    for (const HoldFor purpose : {HoldFor::Reading, HoldFor::Renaming}) {
        SCOPED_TRACE(purpose == HoldFor::Reading ? "held for reading" : "held for renaming");
        const FileHandle lock = OpenProgramFileLocked(file.wstring(), purpose);
        ASSERT_TRUE(lock);
        HANDLE writer = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        // This code shows that the hold kept the writer out; a missing file or a lack of rights
        // would give a different one.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        // A writer that did get in is closed, or its handle would disturb the checks that follow.
        if (writer != INVALID_HANDLE_VALUE) {
            CloseHandle(writer);
        }
        // Both calls go by path and need delete access, which neither kind of hold shares. Even a
        // file held for renaming cannot be moved this way, only through the held handle.
        EXPECT_FALSE(DeleteFileW(file.c_str()));
        EXPECT_FALSE(MoveFileW(file.c_str(), (file.wstring() + L".moved").c_str()));
        // Readers that let the file be renamed, as process creation does, get in either way.
        HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE);
        if (reader != INVALID_HANDLE_VALUE) {
            CloseHandle(reader);
        }
    }
    // A missing file gives an empty handle and no exception.
    EXPECT_FALSE(OpenProgramFileLocked((root_ / L"missing.exe").wstring()));
}

TEST_F(OpenProgramFileLockedTest, OpensTheFileByAnySpellingOfItsPath) {
    const std::wstring folder = ProgramFolder(L"p", L"signed.exe").wstring();
    std::wstring upper = folder + L"\\UPDATECONTRACTOR.EXE";
    std::wstring slashes = folder + L"/UpdateContractor.exe";
    // The folder part has backslashes too, so the whole path is converted, not just the separator
    // added above.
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

TEST_F(OpenProgramFileLockedTest, RefusesAFolder) {
    // The folder carries a program's name, so the refusal has to rest on what it is and not on how
    // it is called.
    fs::create_directories(root_ / L"folder.exe");
    EXPECT_FALSE(OpenProgramFileLocked((root_ / L"folder.exe").wstring()));
}

using PutInPlaceTest = SignedProgramFolder;

// The verified file gets the program's name through the hold, replacing what stood there (a link
// as itself: what it pointed at stays as it was), and the hold goes on under the new name.
TEST_F(PutInPlaceTest, RenamesTheHeldFileOverWhatStandsThere) {
    // The third argument names the placed file, so the folder starts out with the signed program
    // under its download name only.
    const fs::path folder = ProgramFolder(L"p", L"signed.exe", L"UpdateContractor.exe.part");
    const fs::path program = folder / L"UpdateContractor.exe";
    const fs::path elsewhere = root_ / L"precious.txt";
    { std::ofstream(elsewhere) << "precious"; }
    const struct {
        const char* name;
        bool link;
    } rows[] = {{"an old file", false}, {"a link to a file elsewhere", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path download = folder / L"UpdateContractor.exe.part";
        // The first row uses the file that ProgramFolder placed. Its rename takes that file away,
        // so the second row needs a new copy.
        if (!fs::exists(download)) {
            fs::copy_file(Signed(L"signed.exe"), download);
        }
        // The earlier row left the placed program there.
        fs::remove(program);
        if (row.link) {
            PlantLink(elsewhere, program);
        } else {
            std::ofstream(program) << "old";
        }
        // Held for renaming because PutInPlace moves the file through this handle; a move by path
        // would be refused by the hold itself. The hold ends with the round, which lets the next
        // one remove the placed program.
        const FileHandle held = OpenProgramFileLocked(download.wstring(), HoldFor::Renaming);
        ASSERT_TRUE(held);
        ASSERT_TRUE(PutInPlace(held, program.wstring())) << GetLastError();
        EXPECT_FALSE(fs::exists(download));
        // The size tells the signed program from what stood there: the old file has 3 bytes, and a
        // link left in place would lead to the 8 bytes of the text.
        EXPECT_EQ(fs::file_size(program), fs::file_size(Signed(L"signed.exe")));
        // The handle follows the file to its new name, so the program path now has to lead to the
        // held file itself and not to a copy.
        EXPECT_EQ(CheckStartPath(held, program.wstring()), StartPathVerdict::SameFile);
        // Still held: no writer, no deletion.
        EXPECT_FALSE(DeleteFileW(program.c_str()));
        std::ifstream in(elsewhere);
        std::string text;
        in >> text;
        // Writing through the link, instead of replacing it, would have changed this text.
        EXPECT_EQ(text, "precious");
        if (row.link) {
            links_.clear();  // replaced by the rename: nothing of it is left to remove
        }
    }
}

using CheckStartPathTest = SignedProgramFolder;

// The start path is judged by the file it names, not by its spelling: the held file through any
// spelling, through a linked parent folder and through a drive letter of its own is the same
// file; another file, a link at the name to another file and a folder are not.
TEST_F(CheckStartPathTest, JudgesTheFileThatThePathNames) {
    const fs::path folder = ProgramFolder(L"real", L"signed.exe");
    const fs::path program = folder / L"UpdateContractor.exe";
    const FileHandle held = OpenProgramFileLocked(program.wstring());
    ASSERT_TRUE(held);
    // Made from the same signed program, so its contents match those of the held file. Only the
    // identity of the file can tell the two apart, and a comparison of contents or signatures
    // would not.
    const fs::path other = ProgramFolder(L"other", L"signed.exe") / L"UpdateContractor.exe";
    // PlantLink takes the target first and the place of the link second. This link stands for a
    // parent folder, the next one for the program name itself.
    PlantLink(folder, root_ / L"linked");
    PlantLink(other, root_ / L"link-to-other.exe");
    fs::create_directories(root_ / L"folder.exe");
    std::wstring slashes = program.wstring();
    std::replace(slashes.begin(), slashes.end(), L'\\', L'/');

    const struct {
        const char* name;
        std::wstring path;
        // A path that names nothing counts as OtherFile, while a folder has a verdict of its own.
        StartPathVerdict verdict;
    } rows[] = {
        {"as spelt", program.wstring(), StartPathVerdict::SameFile},
        {"in capitals", folder.wstring() + L"\\UPDATECONTRACTOR.EXE", StartPathVerdict::SameFile},
        {"with slashes", slashes, StartPathVerdict::SameFile},
        {"with dots", folder.wstring() + L"\\User\\..\\.\\UpdateContractor.exe",
         StartPathVerdict::SameFile},
        {"with the long-path prefix", L"\\\\?\\" + program.wstring(), StartPathVerdict::SameFile},
        {"through a linked parent folder", (root_ / L"linked" / L"UpdateContractor.exe").wstring(),
         StartPathVerdict::SameFile},
        {"another copy of the same program", other.wstring(), StartPathVerdict::OtherFile},
        {"a link at the name to another file", (root_ / L"link-to-other.exe").wstring(),
         StartPathVerdict::OtherFile},
        {"a folder", (root_ / L"folder.exe").wstring(), StartPathVerdict::Folder},
        {"nothing", (root_ / L"missing.exe").wstring(), StartPathVerdict::OtherFile},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // One hold serves all the rows, so CheckStartPath has to leave the handle open and usable,
        // and has to manage while the file is locked against writers.
        EXPECT_EQ(CheckStartPath(held, row.path), row.verdict) << WideToUtf8(row.path);
    }
}

}  // namespace
}  // namespace kestrin
