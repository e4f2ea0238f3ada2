// The real Update.exe under Wine against ProFTPD on loopback (run-servers), with update programs
// signed at test time (tests/signing). Each case lays out a program folder, runs Update.exe
// through the watcher and checks what a user would see and what was left behind.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "StrLib/StrLib.h"
#include "tests/support/RealProgram.h"
#include "tests/e2e/UpdateWatcher.h"
#include "Platform/ScopeExit.h"
#include "tests/helpers/Symlink.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"
#include "tests/support/TestSigning.h"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace servers = test::servers;  // the address table, tests/servers/addresses

long long Between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// A program folder with Update.exe, Update.ini and User, in a scratch folder that also holds
// the record file of the started update program.
class UpdateRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_ = test::NewScratchFolder(L"kestrin-e2e-");
        root_ = scratch_.Path();
        folder_ = root_ / L"Kestrin Suite";
        fs::create_directories(folder_ / L"User");
        fs::copy_file(ThisProgramFolder() / L"Update.exe", folder_ / L"Update.exe");
        record_ = root_ / L"record.txt";
    }

    void WriteSettings(const std::string& address, const std::string& publisher = kTestPublisher) {
        std::ofstream out(folder_ / L"Update.ini", std::ios::binary | std::ios::trunc);
        out << "\xEF\xBB\xBF[Settings]\r\nServerAddress=" << address
            << "\r\nServerUser=" << servers::run::kUser
            << "\r\nServerPassword=" << servers::run::kPassword
            << "\r\nServerSite=" << servers::run::kSite << "\r\nUpdatePublisher=" << publisher
            << "\r\n";
    }

    RunReport Run() {
        RunOptions options;
        options.programFolder = folder_;
        options.recordFile = record_;
        return RunUpdate(options);
    }

    // The record of the started update program: its command line and working directory.
    std::optional<std::pair<std::wstring, std::wstring>> WaitForRecord(milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            const std::string text = ReadAll(record_);
            const size_t first = text.find('\n');
            const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
            if (second != std::string::npos) {
                return std::make_pair(Utf8ToWide(text.substr(0, first)),
                                      Utf8ToWide(text.substr(first + 1, second - first - 1)));
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return std::nullopt;
    }

    ScratchFolder scratch_;
    fs::path root_;
    fs::path folder_;
    fs::path record_;
};

TEST_F(UpdateRunTest, HandsOverToTheSignedUpdateProgramAndClosesAtOnce) {
    WriteSettings(servers::run::kSigned);
    const RunReport report = Run();
    ASSERT_TRUE(report.started) << "error " << report.startError;
    ASSERT_TRUE(report.exited);
    EXPECT_EQ(report.exitCode, 0u);

    const auto record = WaitForRecord(milliseconds(15000));
    ASSERT_TRUE(record.has_value()) << "the update program was not started";
    const std::wstring directory = folder_.wstring() + L"\\";
    EXPECT_EQ(record->first, directory + L"UpdateContractor.exe ");
    EXPECT_EQ(record->second, directory + L"User");
    EXPECT_EQ(ReadAll(folder_ / L"UpdateContractor.exe"),
              ReadAll(ThisProgramFolder().parent_path() / L"signing" / L"signed.exe"));

    // Closed at once: no status text, no five-second wait.
    EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading}));
    ASSERT_TRUE(report.windowShownAt.has_value());
    EXPECT_LT(Between(*report.windowShownAt, report.exitedAt), 5000);

    // Five firewall boxes, one per program file, all before the window.
    ASSERT_EQ(report.boxes.size(), 5u);
    for (const SeenBox& box : report.boxes) {
        EXPECT_EQ(box.text.rfind(L"EOle", 0), 0u) << WideToUtf8(box.text);
    }
    EXPECT_EQ(BoxesOutOfOrder(report), "");

    // The window as its description sets it.
    ASSERT_TRUE(report.window.has_value());
    const SeenWindow& window = *report.window;
    EXPECT_EQ(window.caption, L"Kestrin Update");
    EXPECT_EQ(window.clientWidth, 645);
    EXPECT_EQ(window.clientHeight, 97);
    EXPECT_EQ(window.style & WS_CAPTION, WS_CAPTION);
    EXPECT_EQ(window.style & (WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0);
    EXPECT_NE(window.exStyle & WS_EX_TOPMOST, 0);
    EXPECT_NE(window.exStyle & WS_EX_APPWINDOW, 0);
    EXPECT_LE(std::abs(window.left * 2 + window.width - GetSystemMetrics(SM_CXVIRTUALSCREEN) -
                       2 * GetSystemMetrics(SM_XVIRTUALSCREEN)),
              1);
    EXPECT_LE(std::abs(window.top * 2 + window.height - GetSystemMetrics(SM_CYVIRTUALSCREEN) -
                       2 * GetSystemMetrics(SM_YVIRTUALSCREEN)),
              1);
    EXPECT_EQ(window.panelText, kDownloading);
    EXPECT_TRUE(window.panelFillsClient);
    EXPECT_EQ(window.imageLeft, 32);
    EXPECT_EQ(window.imageTop, 24);
    EXPECT_EQ(window.imageWidth, 32);
    EXPECT_EQ(window.imageHeight, 32);
}

TEST_F(UpdateRunTest, WritesOnlyIntoItsOwnProgramFolder) {
    WriteSettings(servers::run::kSigned);
    const RunReport report = Run();
    ASSERT_TRUE(report.exited);
    ASSERT_TRUE(WaitForRecord(milliseconds(15000)).has_value());
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(root_)) {
        names.push_back(entry.path().filename().wstring());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Kestrin Suite", L"record.txt"}));
}

// The resources that the program file carries: the icon, the manifest, the version information.
TEST(UpdateProgramFileTest, CarriesItsIconManifestAndVersion) {
    const std::wstring program = (ThisProgramFolder() / L"Update.exe").wstring();
    HMODULE module = LoadLibraryExW(program.c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);

    HRSRC group = FindResourceW(module, L"MAINICON", RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    const auto* directory =
        static_cast<const std::uint8_t*>(LockResource(LoadResource(module, group)));
    ASSERT_NE(directory, nullptr);
    // One image: 32 x 32, 32 bits per pixel.
    EXPECT_EQ(directory[4] | directory[5] << 8, 1);
    EXPECT_EQ(directory[6], 32);
    EXPECT_EQ(directory[7], 32);
    EXPECT_EQ(directory[12] | directory[13] << 8, 32);

    HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(manifest, nullptr);
    const std::string text(static_cast<const char*>(LockResource(LoadResource(module, manifest))),
                           SizeofResource(module, manifest));
    EXPECT_NE(text.find("True/PM"), std::string::npos);
    EXPECT_NE(text.find("level=\"asInvoker\" uiAccess=\"false\""), std::string::npos);
    EXPECT_NE(text.find("Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
              std::string::npos);
    EXPECT_NE(text.find("{e2011457-1546-43c5-a5fe-008deee3d3f0}"), std::string::npos);
    EXPECT_NE(text.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
    FreeLibrary(module);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<std::uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    for (const wchar_t* key : {L"FileDescription", L"ProductName"}) {
        wchar_t* value = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(),
                                   (std::wstring(L"\\StringFileInfo\\040904B0\\") + key).c_str(),
                                   reinterpret_cast<void**>(&value), &length));
        EXPECT_EQ(std::wstring(value), L"Update");
    }
}

// The fault server's scenario that serves the signed program slowly (about 128 KiB/s), and one
// that serves it at once; both with the user of ProgramFolder::WriteSettings.

constexpr wchar_t kLocalCopy[] = L"UpdateContractor.exe";
constexpr wchar_t kDownload[] = L"UpdateContractor.exe.part";

std::uintmax_t SizeOf(const fs::path& file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    return error ? 0 : size;
}

// A run ended from outside in the middle of its download (Task Manager, a log-off, a power cut)
// leaves only the start of a download under a name that is never started; the next run removes
// it and hands over.
TEST(FieldRunTest, ARunCutOffDuringItsDownloadLeavesNothingRunnableAndTheNextRunHandsOver) {
    const ProgramFolder folder(L"cut-off");
    folder.WriteSettings(servers::runfault::kSlow);
    RunOptions options;
    options.programFolder = folder.Path();
    options.recordFile = folder.RecordFile();
    options.killWhen = [&folder]() { return SizeOf(folder.Path() / kDownload) > 64 * 1024; };
    const RunReport cut = RunUpdate(options);
    ASSERT_TRUE(cut.killed) << "the run ended before it could be cut off";
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.Path() / kLocalCopy)))
        << "something stands under the runnable name after a cut-off download";
    const std::uintmax_t partial = SizeOf(folder.Path() / kDownload);
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, SizeOf(BuildFolder() / L"signing" / L"signed.exe"));

    folder.WriteSettings(servers::runfault::kFieldRuns);
    options.killWhen = nullptr;
    const RunReport next = RunUpdate(options);
    ASSERT_TRUE(next.exited);
    EXPECT_EQ(next.statusTexts, (std::vector<std::wstring>{kDownloading}));
    EXPECT_TRUE(folder.WaitForRecord(milliseconds(15000))) << "the update program was not started";
    EXPECT_EQ(ReadAll(folder.Path() / kLocalCopy),
              ReadAll(BuildFolder() / L"signing" / L"signed.exe"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder.Path() / kDownload)));
}

// However a deployment reaches its program folder, Update.exe hands over, and the update program
// is started by the path that the folder was reached by: through a parent folder that is a link,
// and from a drive letter of its own (as SUBST or a mapped network drive gives one).
TEST(FieldRunTest, HandsOverInAProgramFolderReachedThroughALinkOrADriveOfItsOwn) {
    constexpr wchar_t kLetter = L'L';
    const ProgramFolder folder(L"reached");
    folder.WriteSettings(servers::runfault::kFieldRuns);
    const fs::path linked = folder.Root().parent_path() / L"reached-through-a-link";
    std::error_code ignored;
    fs::remove(linked, ignored);
    MakeSymlink(folder.Root(), linked);
    ASSERT_TRUE(MakeDriveLetter(kLetter, folder.Root()));
    const ScopeExit unmap([] { RemoveDriveLetter(kLetter); });
    const struct {
        const char* name;
        fs::path programFolder;
    } rows[] = {
        {"a linked parent folder", linked / L"Kestrin Suite"},
        {"a drive of its own", fs::path(std::wstring(1, kLetter) + L":\\Kestrin Suite")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(folder.RecordFile(), ignored);
        RunOptions options;
        options.programFolder = row.programFolder;
        options.recordFile = folder.RecordFile();
        const RunReport report = RunUpdate(options);
        ASSERT_TRUE(report.exited);
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading}));
        ASSERT_TRUE(folder.WaitForRecord(milliseconds(15000)))
            << "the update program was not started";
        const std::string record = ReadAll(folder.RecordFile());
        EXPECT_EQ(Utf8ToWide(record.substr(0, record.find('\n'))),
                  row.programFolder.wstring() + L"\\UpdateContractor.exe ");
    }
    RemoveSymlink(linked);
}

}  // namespace
}  // namespace kestrin::test
