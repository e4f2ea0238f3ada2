// Every way the update server or the machine can fail, as the user meets it: the real Update.exe
// under Wine against the fault server's end-to-end scenarios and the ProFTPD servers of
// run-servers, one row each; the one table of the end-to-end failures. A row lays out a program
// folder (Update.exe, Update.ini, User, perhaps the marker of the remembered mode), runs
// Update.exe and checks the text the window showed and its red, what the program folder holds
// afterwards, the marker, and the commands the fault server received.
//
// The rows run side by side: a row that reads its server's log has that server to itself, and
// RunObserver gives each window a place of its own on the screen and reads red only where nothing
// covers it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "tests/support/RealProgram.h"
#include "tests/e2e/RunObserver.h"
#include "tests/e2e/UpdateWatcher.h"
#include "tests/helpers/UnixSide.h"
#include "tests/support/TestServers.h"

namespace kestrin::test {
namespace {

namespace servers = test::servers::runfault;  // the address table, tests/servers/addresses
namespace run = test::servers::run;

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr wchar_t kMarker[] = L"TIdFTP-Last-Passive.txt";
constexpr char kMarkerWritten[] = "TIdFTP.Passive=False\r\n";
constexpr char kOldMarker[] = "written by an earlier version";
constexpr wchar_t kLocalCopy[] = L"UpdateContractor.exe";
constexpr char kOldCopy[] = "a running update program";
constexpr wchar_t kDownload[] = L"UpdateContractor.exe.part";
constexpr char kOtherRunsDownload[] = "the first bytes of another run's download";

long long Between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// Sets or clears the immutable attribute of a folder with the Unix chattr, and reads it back with
// lsattr: in an immutable folder nothing can be created, deleted or renamed, not even by root,
// which Wine runs as here (file permissions would not stop it). Files already in it stay
// writable. Returns whether the folder's attribute is now as asked.
bool SetImmutable(const fs::path& folder, bool on) {
    const std::string unixFolder = UnixPathOf(folder.wstring());
    if (unixFolder.empty()) {
        ADD_FAILURE() << "no Unix path for " << folder;
        return false;
    }
    const UnixRun run = RunOnUnixSide("chattr \"$1\" -- \"$2\" && lsattr -d -- \"$2\"",
                                      {on ? "+i" : "-i", unixFolder});
    // lsattr prints the flags, a space and the path; 'i' among the flags is the attribute.
    const std::string flags = run.output.substr(0, run.output.find(' '));
    if (!run.finished || run.status != 0 || (flags.find('i') != std::string::npos) != on) {
        ADD_FAILURE() << "chattr " << (on ? "+i" : "-i") << " did not take hold (status "
                      << run.status << "): " << run.output;
        return false;
    }
    return true;
}

// Whether a new file can be made in the folder (the probe is removed again).
bool CanCreateIn(const fs::path& folder) {
    const fs::path probe = folder / L"probe.tmp";
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(file);
    DeleteFileW(probe.c_str());
    return true;
}

// The settings file as a row wants it: Good names the row's server with the user of the fault
// scenarios, RunLogin with the user of the run set's ProFTPD servers.
enum class SettingsFile { Good, RunLogin, WrongPassword, Missing, Empty, Garbled };
// What stands at the marker's name before the run.
enum class MarkerBefore { None, Old, Empty, Folder };
// What stands there afterwards.
enum class MarkerAfter {
    None,       // nothing
    Written,    // a file of exactly "TIdFTP.Passive=False\r\n"
    Unchanged,  // what stood there before, untouched
    Folder,     // the folder that stood there
};
enum class FolderState {
    Writable,
    ReadOnly,       // nothing can be created or deleted in it
    OldCopyLocked,  // an old UpdateContractor.exe, held open as a running program holds its file
    DownloadHeld,   // UpdateContractor.exe.part, held open as another run's download holds it
    UserMissing,    // no User folder, the update program's working directory
};

struct FailureRow {
    const char* name;
    const char* server;  // ServerAddress: a server of run-servers, or nothing
    SettingsFile settings;
    FolderState folder;
    MarkerBefore markerBefore;
    const wchar_t* text;  // the status text shown in red; nullptr: handed over, no text
    MarkerAfter markerAfter;
    // The commands the fault server received, by their first word, in order; nullptr when the
    // settings name no fault server.
    const char* commands;
};

void PrintTo(const FailureRow& row, std::ostream* out) {
    *out << row.name;
}

// A whole session in passive and in active mode.
constexpr char kPassiveSession[] = "HOST USER PASS TYPE CWD EPSV RETR QUIT";
constexpr char kActiveSession[] = "HOST USER PASS TYPE CWD EPRT RETR QUIT";
constexpr char kTwoRefusedLogins[] = "HOST USER PASS HOST USER PASS";

const FailureRow kRows[] = {
    // Connecting fails in both modes: the marker stays as it was, nothing is fetched.
    {"ConnectionRefused", servers::kConnectionRefused, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::Old, kCannotConnect, MarkerAfter::Unchanged, ""},
    {"NeverGreets", servers::kStallGreeting, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::None, kCannotConnect, MarkerAfter::None, ""},
    {"GreetingRefused", servers::kGreetingRefused, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::Old, kCannotConnect, MarkerAfter::Unchanged, ""},
    {"ServerFull", servers::kRefuseAll, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::None, kCannotConnect, MarkerAfter::None, ""},
    {"LoginRefused", servers::kLoginRefused, SettingsFile::WrongPassword, FolderState::Writable,
     MarkerBefore::Old, kCannotConnect, MarkerAfter::Unchanged, kTwoRefusedLogins},
    {"AccountRequested", servers::kAccountNeeded, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::None, kCannotConnect, MarkerAfter::None, kTwoRefusedLogins},
    // The updates folder refused: the same text as no connection; the session is ended.
    {"UpdatesFolderRefused", servers::kCwdRefused, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::None, kCannotConnect, MarkerAfter::None, "HOST USER PASS TYPE CWD QUIT"},
    // The fetch fails after the connection: whatever arrived is deleted, the session is ended.
    {"RetrRefused", servers::kRetrRefused, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::None, kMissing, MarkerAfter::None, kPassiveSession},
    {"TransferBrokenOff", servers::kBreakTransfer, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::None, kMissing, MarkerAfter::None, kPassiveSession},
    {"DataStalled", servers::kStallData, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::None, kMissing, MarkerAfter::None, kPassiveSession},
    // A reply that never came leaves the control connection out of step: the session ends as
    // every session does, with QUIT, and the connection is closed.
    {"CompletionReplyMissing", servers::kNoCompletion, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::None, kMissing, MarkerAfter::None, kPassiveSession},
    // Faults that the run rides out: it hands over.
    {"HostRefused", servers::kHostRefused, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::None, nullptr, MarkerAfter::None, kPassiveSession},
    {"QuitUnanswered", servers::kQuitUnanswered, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::None, nullptr, MarkerAfter::None, kPassiveSession},
    // The remembered mode: the marker's presence picks active first; the mode of the attempt
    // that succeeded is remembered.
    {"MarkerPresentActiveFirst", servers::kMarkerPresent, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::Old, nullptr, MarkerAfter::Written, kActiveSession},
    {"EmptyMarkerCountsAsPresent", servers::kEmptyMarker, SettingsFile::Good, FolderState::Writable,
     MarkerBefore::Empty, nullptr, MarkerAfter::Written, kActiveSession},
    {"FolderNamedLikeTheMarkerDoesNotCount", servers::kFolderAsMarker, SettingsFile::Good,
     FolderState::Writable, MarkerBefore::Folder, nullptr, MarkerAfter::Folder, kPassiveSession},
    {"PassiveRefusedActiveRemembered", servers::kRefuseFirstA, SettingsFile::Good,
     FolderState::Writable, MarkerBefore::None, nullptr, MarkerAfter::Written, kActiveSession},
    {"ActiveRefusedPassiveRemembered", servers::kRefuseFirstB, SettingsFile::Good,
     FolderState::Writable, MarkerBefore::Old, nullptr, MarkerAfter::None, kPassiveSession},
    // The data connection cannot be made in the remembered mode: the download is tried once more
    // in the other mode, and the mode that carried it is remembered. The machine behind NAT that
    // once logged in in active mode: the server never answers RETR while it tries to reach the
    // client, the session is given up and a new login in passive mode carries the file.
    {"ActiveDataUnreachablePassiveCarries", servers::kActiveUnreachable, SettingsFile::Good,
     FolderState::Writable, MarkerBefore::Old, nullptr, MarkerAfter::None,
     "HOST USER PASS TYPE CWD EPRT RETR QUIT HOST USER PASS TYPE CWD EPSV RETR QUIT"},
    {"ActiveData425PassiveCarries", servers::kActiveRetr425, SettingsFile::Good,
     FolderState::Writable, MarkerBefore::Old, nullptr, MarkerAfter::None,
     "HOST USER PASS TYPE CWD EPRT RETR EPSV RETR QUIT"},
    {"PassiveDataRefusedActiveCarries", servers::kPassiveRefused, SettingsFile::Good,
     FolderState::Writable, MarkerBefore::None, nullptr, MarkerAfter::Written,
     "HOST USER PASS TYPE CWD EPSV PASV EPRT RETR QUIT"},
    // A refused file is refused in either mode: one RETR, and the mode stays as the login left it.
    {"RetrRefusedInActiveModeNoSecondTry", servers::kRetrRefusedActive, SettingsFile::Good,
     FolderState::Writable, MarkerBefore::Old, kMissing, MarkerAfter::Written, kActiveSession},
    // Nothing can be made in the program folder: the active connection still counts (its marker
    // cannot be written), and the fetch fails on the local file before any data is asked for.
    {"ProgramFolderNotWritable", servers::kRefuseFirstC, SettingsFile::Good, FolderState::ReadOnly,
     MarkerBefore::None, kMissing, MarkerAfter::None, "HOST USER PASS TYPE CWD QUIT"},
    // An old copy that cannot be deleted: no connection is made.
    {"OldCopyLocked", servers::kOldCopyLocked, SettingsFile::Good, FolderState::OldCopyLocked,
     MarkerBefore::Old, kAlreadyRunning, MarkerAfter::Unchanged, ""},
    // Another run still downloading: this one stops at the removal, before any connection.
    {"DownloadHeldByAnotherRun", servers::kDownloadHeld, SettingsFile::Good,
     FolderState::DownloadHeld, MarkerBefore::Old, kAlreadyRunning, MarkerAfter::Unchanged, ""},
    // Settings that name no server.
    {"SettingsMissing", nullptr, SettingsFile::Missing, FolderState::Writable, MarkerBefore::Old,
     kCannotConnect, MarkerAfter::Unchanged, nullptr},
    {"SettingsEmpty", nullptr, SettingsFile::Empty, FolderState::Writable, MarkerBefore::None,
     kCannotConnect, MarkerAfter::None, nullptr},
    {"SettingsGarbled", nullptr, SettingsFile::Garbled, FolderState::Writable, MarkerBefore::Old,
     kCannotConnect, MarkerAfter::Unchanged, nullptr},
    // Real ProFTPD servers (the set "run"), each serving one layout: the updates folder or the
    // file missing, and programs that the check refuses.
    {"UpdatesFolderMissing", run::kNoUpdatesFolder, SettingsFile::RunLogin, FolderState::Writable,
     MarkerBefore::None, kCannotConnect, MarkerAfter::None, nullptr},
    {"FileMissing", run::kNoFile, SettingsFile::RunLogin, FolderState::Writable, MarkerBefore::None,
     kMissing, MarkerAfter::None, nullptr},
    {"Unsigned", run::kUnsigned, SettingsFile::RunLogin, FolderState::Writable, MarkerBefore::None,
     kCannotRun, MarkerAfter::None, nullptr},
    {"Tampered", run::kTampered, SettingsFile::RunLogin, FolderState::Writable, MarkerBefore::None,
     kCannotRun, MarkerAfter::None, nullptr},
    {"OtherPublisher", run::kOtherPublisher, SettingsFile::RunLogin, FolderState::Writable,
     MarkerBefore::None, kCannotRun, MarkerAfter::None, nullptr},
    // A transfer that ended early but was reported complete: only the signature check can tell,
    // and it does.
    {"CutShort", run::kCutShort, SettingsFile::RunLogin, FolderState::Writable, MarkerBefore::None,
     kCannotRun, MarkerAfter::None, nullptr},
    // Verified, but the working directory is missing: never started, and not left to be started
    // by anyone else later.
    {"UserFolderMissing", run::kSigned, SettingsFile::RunLogin, FolderState::UserMissing,
     MarkerBefore::None, kCannotRun, MarkerAfter::None, nullptr},
};

// Bytes that are no settings file: invalid UTF-8, NULs, control characters, a section header
// and a key broken off, and a line far longer than any reader's bound, without a last line end.
std::string GarbledSettings() {
    static constexpr char kHead[] =
        "\xFF\xFE\x00\x01[Sett\x00ings]\r\nServerAddr\xC3\x28=127.0.0.70\r\n\x80\xBF\xF5\xFF\r\r\n="
        "\n[";
    static constexpr char kPiece[] = "\x00\xFFServerAddress=\xE2\x82";
    std::string bytes(kHead, sizeof kHead - 1);
    while (bytes.size() < 300000) {
        bytes.append(kPiece, sizeof kPiece - 1);
    }
    return bytes;
}

class UpdateFailureTest : public ::testing::TestWithParam<FailureRow> {
  protected:
    void SetUp() override {
        const std::wstring name = Utf8ToWide(GetParam().name);
        // A program folder that an interrupted run left immutable cannot be laid out again.
        const fs::path left = BuildFolder() / L"e2e-scratch" / name / L"Kestrin Suite";
        if (fs::exists(left) && !CanCreateIn(left)) {
            SetImmutable(left, false);
        }
        folder_.emplace(name);
    }

    void TearDown() override {
        if (held_ != INVALID_HANDLE_VALUE) {
            CloseHandle(held_);
        }
        if (madeImmutable_) {
            SetImmutable(folder_->Path(), false);
        }
    }

    void WriteSettings(const FailureRow& row) {
        const fs::path file = folder_->Path() / L"Update.ini";
        switch (row.settings) {
            case SettingsFile::Missing:
                return;
            case SettingsFile::Empty:
                WriteAll(file, "");
                return;
            case SettingsFile::Garbled:
                WriteAll(file, GarbledSettings());
                return;
            case SettingsFile::Good:
                folder_->WriteSettings(row.server);
                return;
            case SettingsFile::RunLogin:
                folder_->WriteSettings(row.server, run::kPassword, run::kUser);
                return;
            case SettingsFile::WrongPassword:
                folder_->WriteSettings(row.server, "not-P");
                return;
        }
    }

    void LayOutMarker(MarkerBefore marker) {
        const fs::path at = folder_->Path() / kMarker;
        switch (marker) {
            case MarkerBefore::None:
                return;
            case MarkerBefore::Old:
                WriteAll(at, kOldMarker);
                return;
            case MarkerBefore::Empty:
                WriteAll(at, "");
                return;
            case MarkerBefore::Folder:
                fs::create_directory(at);
                return;
        }
    }

    // The names in the program folder, sorted.
    std::vector<std::wstring> Listing() const {
        std::vector<std::wstring> names;
        for (const auto& entry : fs::directory_iterator(folder_->Path())) {
            names.push_back(entry.path().filename().wstring());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::optional<ProgramFolder> folder_;
    bool madeImmutable_ = false;
    HANDLE held_ = INVALID_HANDLE_VALUE;
};

TEST_P(UpdateFailureTest, ShowsWhatHappenedAndLeavesTheFolderAsExpected) {
    const FailureRow& row = GetParam();
    const fs::path folder = folder_->Path();
    WriteSettings(row);
    LayOutMarker(row.markerBefore);
    std::vector<std::wstring> expected = Listing();
    if (row.folder == FolderState::OldCopyLocked) {
        WriteAll(folder / kLocalCopy, kOldCopy);
        // The share mode of a running program's image: readers only.
        held_ = CreateFileW((folder / kLocalCopy).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held_, INVALID_HANDLE_VALUE);
        expected.push_back(kLocalCopy);
    }
    if (row.folder == FolderState::DownloadHeld) {
        WriteAll(folder / kDownload, kOtherRunsDownload);
        // The share mode of a download under way: readers only.
        held_ = CreateFileW((folder / kDownload).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held_, INVALID_HANDLE_VALUE);
        expected.push_back(kDownload);
    }
    if (row.folder == FolderState::UserMissing) {
        fs::remove(folder / L"User");
        expected.erase(std::remove(expected.begin(), expected.end(), L"User"), expected.end());
    }
    if (row.folder == FolderState::ReadOnly) {
        madeImmutable_ = true;
        ASSERT_TRUE(SetImmutable(folder, true));
        ASSERT_FALSE(CanCreateIn(folder)) << "the program folder could not be made read-only";
    }
    if (row.text == nullptr) {
        expected.push_back(kLocalCopy);
    }
    if (row.markerAfter == MarkerAfter::None) {
        expected.erase(std::remove(expected.begin(), expected.end(), kMarker), expected.end());
    } else if (std::find(expected.begin(), expected.end(), kMarker) == expected.end()) {
        expected.push_back(kMarker);
    }
    std::sort(expected.begin(), expected.end());
    const std::string markerBefore = ReadAll(folder / kMarker);
    const std::size_t logFrom =
        row.commands != nullptr ? ReadAll(FaultServerLog(row.server)).size() : 0;

    RunObserver observer(folder / L"Update.exe");
    const milliseconds limit(90000);
    const RunReport report = RunUpdateIn(folder, folder_->RecordFile(), limit);
    const ObservedRun seen = observer.Stop();

    ASSERT_EQ(NotRunToTheEnd(report, limit), "");
    EXPECT_EQ(report.exitCode, 0u);
    ASSERT_TRUE(report.windowShownAt.has_value());
    EXPECT_EQ(BoxesOutOfOrder(report), "");
    if (row.text == nullptr) {
        // Handed over: no status text, closed at once after the start.
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading}));
        EXPECT_TRUE(folder_->WaitForRecord(milliseconds(15000)))
            << "the update program was not started";
        EXPECT_EQ(ReadAll(folder / kLocalCopy),
                  ReadAll(BuildFolder() / L"signing" / L"signed.exe"));
    } else {
        EXPECT_EQ(report.statusTexts, (std::vector<std::wstring>{kDownloading, row.text}));
        EXPECT_TRUE(seen.placed) << "the window never reached its own place on the screen";
        EXPECT_TRUE(seen.statusRed) << "the status text is not drawn in pure red";
        ASSERT_TRUE(report.statusChangedAt.has_value());
        const long long shownFor = Between(*report.statusChangedAt, report.exitedAt);
        EXPECT_GE(shownFor, 4500);
        EXPECT_LE(shownFor, 9000);
        EXPECT_FALSE(folder_->WaitForRecord(milliseconds(300))) << "a program was started";
    }

    EXPECT_EQ(Listing(), expected);
    switch (row.markerAfter) {
        case MarkerAfter::None:
            break;
        case MarkerAfter::Written:
            EXPECT_EQ(ReadAll(folder / kMarker), kMarkerWritten);
            break;
        case MarkerAfter::Unchanged:
            EXPECT_EQ(ReadAll(folder / kMarker), markerBefore);
            break;
        case MarkerAfter::Folder:
            EXPECT_TRUE(fs::is_directory(folder / kMarker));
            EXPECT_TRUE(fs::is_empty(folder / kMarker));
            break;
    }
    if (row.folder == FolderState::OldCopyLocked) {
        EXPECT_EQ(ReadAll(folder / kLocalCopy), kOldCopy);
    }
    if (row.folder == FolderState::DownloadHeld) {
        EXPECT_EQ(ReadAll(folder / kDownload), kOtherRunsDownload);
    }
    if (row.commands != nullptr) {
        EXPECT_EQ(CommandsSince(row.server, logFrom), row.commands);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdateFailureTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FailureRow>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace kestrin::test
