// The update run itself, plan by plan and failing step by failing step, against a real FTP server
// on loopback (form-server.py, the fixture form_servers) and a fake of the system's services: what
// the observer hears, which of the five texts Update.exe shows, and what is left in the program
// folder.
#include "UpdateRun/UpdateSteps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <stop_token>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Ftp/FtpClient.h"
#include "StrLib/StrLib.h"
#include "UpdateRun/CheckRun.h"
#include "UpdateRun/RunProgress.h"
#include "UpdateRun/RunWording.h"
#include "tests/helpers/Symlink.h"
#include "tests/support/FakeSystemServices.h"
#include "tests/support/FileLock.h"
#include "tests/support/Files.h"
#include "tests/support/FormServer.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrin {
namespace {

namespace fs = std::filesystem;
namespace servers = kestrin::test::servers;  // the address table, tests/servers/addresses
using test::ReadAll;
using test::WriteAll;

constexpr const char* kServer = test::kFormServer;

using FakeSystem = test::FakeSystemServices;
using test::Raise;

enum class PlanOf { Run, Check };

// What is left in the program folder after the run, beside Update.ini and User.
enum class Left {
    OldCopy,      // the old copy, untouched, and nothing else
    Nothing,      // nothing under the program's or the download's name
    StartedCopy,  // the fetched program under the program's name, and no download
};

struct Row {
    const char* name;
    PlanOf plan;
    const char* address;  // nullptr: the form server; else ServerAddress, in which "{form}" names
                          // the form server and "{none}" an address where nothing listens
    const wchar_t* site;
    void (*setUp)(FakeSystem&);
    const wchar_t* heard;  // the outcomes in order: the step's name, "+" when ok, "-" when not
    const wchar_t* text;   // what Update.exe shows; nullptr when the run succeeded
    Left left;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

const wchar_t* NameOf(UpdateStep step) {
    switch (step) {
        case UpdateStep::Settings:
            return L"Settings";
        case UpdateStep::Internet:
            return L"Internet";
        case UpdateStep::Remove:
            return L"Remove";
        case UpdateStep::Scratch:
            return L"Scratch";
        case UpdateStep::Connect:
            return L"Connect";
        case UpdateStep::Folder:
            return L"Folder";
        case UpdateStep::Download:
            return L"Download";
        case UpdateStep::Verify:
            return L"Verify";
        case UpdateStep::Start:
            return L"Start";
        case UpdateStep::ProgramFolder:
            return L"ProgramFolder";
    }
    return L"?";
}

class RunPlanTest : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        scratch_ = kestrin::test::NewScratchFolder(L"kestrin-plan-");
        directory_ = scratch_.Path();
        fs::create_directories(directory_ / "User");
    }

    void WriteSettings(const std::string& address, const std::wstring& site) {
        WriteAll(directory_ / "Update.ini", "[Settings]\r\nServerAddress=" + address +
                                                "\r\nServerUser=" + servers::form::kUser +
                                                "\r\nServerPassword=" + servers::form::kPassword +
                                                "\r\nServerSite=" + WideToUtf8(site) +
                                                "\r\nUpdatePublisher=Kestrin Test Publisher\r\n");
    }

    std::wstring ProgramDirectory() const {
        return directory_.wstring() + static_cast<wchar_t>(fs::path::preferred_separator);
    }

    fs::path LocalCopy() const { return directory_ / "UpdateContractor.exe"; }
    fs::path Download() const { return directory_ / "UpdateContractor.exe.part"; }

    ScratchFolder scratch_;
    fs::path directory_;
};

// ServerAddress of a row, with its names of the test servers replaced by their addresses.
std::string AddressOf(const Row& row) {
    std::string address = row.address != nullptr ? row.address : "{form}";
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"{form}", kServer},
          std::pair<std::string, std::string>{"{none}", servers::run::kNoServer}}) {
        for (std::size_t at = address.find(name); at != std::string::npos;
             at = address.find(name)) {
            address.replace(at, name.size(), value);
        }
    }
    return address;
}

TEST_P(RunPlanTest, HeardShownAndLeft) {
    const Row& row = GetParam();
    WriteSettings(AddressOf(row), row.site);
    WriteAll(LocalCopy(), "an old copy");
    FakeSystem system(ProgramDirectory());
    if (row.setUp != nullptr) {
        row.setUp(system);
    }
    FtpClient client;
    UpdateSteps steps(ProgramDirectory(), system, client,
                      row.plan == PlanOf::Run ? UpdateProgramPlan() : CheckPlan());

    std::wstring heard;
    // The text as TMainForm picks it: that of the first failing step that has one.
    const wchar_t* text = nullptr;
    const bool done = steps.Run([&](const StepOutcome& outcome) {
        heard += (heard.empty() ? L"" : L" ") + std::wstring(NameOf(outcome.Step)) +
                 (outcome.Ok ? L"+" : L"-");
        if (!outcome.Ok && text == nullptr && *StatusText(outcome.Step) != L'\0') {
            text = StatusText(outcome.Step);
        }
        // An error that ended a step is said, whatever its kind.
        if (!outcome.Ok && system.raise != Raise::Nothing) {
            EXPECT_FALSE(outcome.Error.empty());
        }
    });

    EXPECT_EQ(WideToUtf8(heard), WideToUtf8(row.heard));
    EXPECT_EQ(done, row.text == nullptr);
    if (row.text == nullptr) {
        EXPECT_EQ(text, nullptr);
    } else {
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::wstring(text), row.text);
    }
    switch (row.left) {
        case Left::OldCopy:
            EXPECT_EQ(ReadAll(LocalCopy()), "an old copy");
            EXPECT_FALSE(fs::exists(fs::symlink_status(Download())));
            break;
        case Left::Nothing:
            // Nothing unverified is left under a runnable name, nor the download.
            EXPECT_FALSE(fs::exists(fs::symlink_status(LocalCopy())));
            EXPECT_FALSE(fs::exists(fs::symlink_status(Download())));
            break;
        case Left::StartedCopy:
            EXPECT_EQ(ReadAll(LocalCopy()), test::FormServedProgram());
            EXPECT_FALSE(fs::exists(fs::symlink_status(Download())));
            break;
    }
    // Neither plan writes the marker when the passive mode carried everything.
    EXPECT_FALSE(fs::exists(fs::symlink_status(directory_ / "TIdFTP-Last-Passive.txt")));
    if (row.plan == PlanOf::Check) {
        // The check changes nothing in the program folder.
        std::vector<std::string> entries;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory_)) {
            entries.push_back(entry.path().filename().string());
        }
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries,
                  (std::vector<std::string>{"Update.ini", "UpdateContractor.exe", "User"}));
    }
    if (heard.find(L"Verify") != std::wstring::npos && system.raise == Raise::Nothing) {
        // Only the whole program is verified.
        EXPECT_EQ(system.verified, test::FormServedProgram());
    }
    // The run's plan asks for the verified start once its download is whole (the check's plan
    // only verifies), and only then.
    const bool startAsked = row.plan == PlanOf::Run && heard.find(L"Verify") != std::wstring::npos;
    ASSERT_EQ(system.starts.size(), startAsked ? 1U : 0U);
    if (startAsked) {
        EXPECT_EQ(system.starts[0].programContent, test::FormServedProgram());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RunPlanTest,
    ::testing::Values(
        Row{"RunSucceeds", PlanOf::Run, nullptr, L"good", nullptr,
            L"Settings+ Internet+ Remove+ Connect+ Folder+ Download+ Verify+ Start+", nullptr,
            Left::StartedCopy},
        Row{"RunNoInternet", PlanOf::Run, nullptr, L"good",
            [](FakeSystem& s) { s.internet = false; }, L"Settings+ Internet-", kNoInternetText,
            Left::OldCopy},
        Row{"RunInternetRaises", PlanOf::Run, nullptr, L"good",
            [](FakeSystem& s) { s.raise = Raise::RuntimeErrorAtInternet; }, L"Settings+ Internet-",
            kNoInternetText, Left::OldCopy},
        Row{"RunNoServer", PlanOf::Run, "{none}", L"good", nullptr,
            L"Settings+ Internet+ Remove+ Connect-", kCannotConnectText, Left::Nothing},
        Row{"RunNoUpdatesFolder", PlanOf::Run, nullptr, L"nofolder", nullptr,
            L"Settings+ Internet+ Remove+ Connect+ Folder-", kCannotConnectText, Left::Nothing},
        Row{"RunFileMissing", PlanOf::Run, nullptr, L"nofile", nullptr,
            L"Settings+ Internet+ Remove+ Connect+ Folder+ Download-", kMissingText, Left::Nothing},
        Row{"RunTransferBroken", PlanOf::Run, nullptr, L"broken", nullptr,
            L"Settings+ Internet+ Remove+ Connect+ Folder+ Download-", kMissingText, Left::Nothing},
        // Several servers: the run moves on past a server without a connection, and its text
        // follows the last address tried.
        Row{"RunListFirstHasNoServer", PlanOf::Run, "{none}, {form}", L"good", nullptr,
            L"Settings+ Internet+ Remove+ Connect+ Folder+ Download+ Verify+ Start+", nullptr,
            Left::StartedCopy},
        Row{"RunListLastLacksTheFile", PlanOf::Run, "{none},{form}", L"nofile", nullptr,
            L"Settings+ Internet+ Remove+ Connect+ Folder+ Download-", kMissingText, Left::Nothing},
        Row{"RunListLastHasNoServer", PlanOf::Run, "{form},{none}", L"nofile", nullptr,
            L"Settings+ Internet+ Remove+ Connect-", kCannotConnectText, Left::Nothing},
        Row{"RunListLastRefusesTheFolder", PlanOf::Run, "{none},{form}", L"nofolder", nullptr,
            L"Settings+ Internet+ Remove+ Connect+ Folder-", kCannotConnectText, Left::Nothing},
        Row{"RunSignerRefused", PlanOf::Run, nullptr, L"good",
            [](FakeSystem& s) { s.signerAccepted = false; },
            L"Settings+ Internet+ Remove+ Connect+ Folder+ Download+ Verify-", kCannotRunText,
            Left::Nothing},
        Row{"RunVerifyOutOfMemory", PlanOf::Run, nullptr, L"good",
            [](FakeSystem& s) { s.raise = Raise::OutOfMemoryAtVerify; },
            L"Settings+ Internet+ Remove+ Connect+ Folder+ Download+ Verify-", kCannotRunText,
            Left::Nothing},
        Row{"RunStartFails", PlanOf::Run, nullptr, L"good",
            [](FakeSystem& s) { s.startSucceeds = false; },
            L"Settings+ Internet+ Remove+ Connect+ Folder+ Download+ Verify+ Start-",
            kCannotRunText, Left::Nothing},
        Row{"CheckSucceeds", PlanOf::Check, nullptr, L"good", nullptr,
            L"Settings+ Internet+ Scratch+ Connect+ Folder+ Download+ Verify+ ProgramFolder+",
            nullptr, Left::OldCopy},
        Row{"CheckNoInternet", PlanOf::Check, nullptr, L"good",
            [](FakeSystem& s) { s.internet = false; }, L"Settings+ Internet-", kNoInternetText,
            Left::OldCopy},
        Row{"CheckNoServer", PlanOf::Check, "{none}", L"good", nullptr,
            L"Settings+ Internet+ Scratch+ Connect-", kCannotConnectText, Left::OldCopy},
        Row{"CheckNoUpdatesFolder", PlanOf::Check, nullptr, L"nofolder", nullptr,
            L"Settings+ Internet+ Scratch+ Connect+ Folder-", kCannotConnectText, Left::OldCopy},
        Row{"CheckFileMissing", PlanOf::Check, nullptr, L"nofile", nullptr,
            L"Settings+ Internet+ Scratch+ Connect+ Folder+ Download-", kMissingText,
            Left::OldCopy},
        Row{"CheckListFirstHasNoServer", PlanOf::Check, "{none},{form}", L"good", nullptr,
            L"Settings+ Internet+ Scratch+ Connect+ Folder+ Download+ Verify+ ProgramFolder+",
            nullptr, Left::OldCopy},
        Row{"CheckSignerRefused", PlanOf::Check, nullptr, L"good",
            [](FakeSystem& s) { s.signerAccepted = false; },
            L"Settings+ Internet+ Scratch+ Connect+ Folder+ Download+ Verify-", kCannotRunText,
            Left::OldCopy},
        Row{"CheckVerifyOutOfMemory", PlanOf::Check, nullptr, L"good",
            [](FakeSystem& s) { s.raise = Raise::OutOfMemoryAtVerify; },
            L"Settings+ Internet+ Scratch+ Connect+ Folder+ Download+ Verify-", kCannotRunText,
            Left::OldCopy},
        Row{"CheckProgramFolderNotReady", PlanOf::Check, nullptr, L"good",
            [](FakeSystem& s) { s.folderReady = false; },
            L"Settings+ Internet+ Scratch+ Connect+ Folder+ Download+ Verify+ ProgramFolder-",
            kCannotRunText, Left::OldCopy},
        Row{"CheckInspectionRaises", PlanOf::Check, nullptr, L"good",
            [](FakeSystem& s) { s.raise = Raise::RuntimeErrorAtInspect; },
            L"Settings+ Internet+ Scratch+ Connect+ Folder+ Download+ Verify+ ProgramFolder-",
            kCannotRunText, Left::OldCopy}),
    [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

VersionResourceInfo VersionOf(const wchar_t* text) {
    VersionResourceInfo info;
    if (text == nullptr) {
        return info;
    }
    info.State = VersionResourceState::Found;
    info.Version = *ParseVersion(text);
    info.OriginalFilename = L"UpdateContractor.exe";
    return info;
}

// The remembered version rises only after a start of a file whose signature and version were
// accepted, and only in Update.exe's run: a refused, unverified or unstarted file, and the check,
// leave the file as it was.
TEST(RunPlanVersionTest, TheRememberedVersionRisesOnlyAfterAStart) {
    const struct {
        const char* name;
        PlanOf plan;
        const char* remembered;  // the file's content before the run; nullptr: no file
        const wchar_t* served;   // the served file's version; nullptr: no version resource
        bool signerAccepted, startSucceeds;
        const wchar_t* text;  // what Update.exe shows; nullptr when it handed over
        const char* after;    // the file's content after the run; nullptr: no file
    } rows[] = {
        {"FirstStart", PlanOf::Run, nullptr, L"2.0", true, true, nullptr, "2.0.0.0\r\n"},
        {"SameVersion", PlanOf::Run, "2.0.0.0\r\n", L"2.0", true, true, nullptr, "2.0.0.0\r\n"},
        {"Higher", PlanOf::Run, "2.0.0.0\r\n", L"2.1", true, true, nullptr, "2.1.0.0\r\n"},
        {"Older", PlanOf::Run, "2.0.0.0\r\n", L"1.5", true, true, kCannotRunText, "2.0.0.0\r\n"},
        {"StartFailed", PlanOf::Run, "2.0.0.0\r\n", L"2.1", true, false, kCannotRunText,
         "2.0.0.0\r\n"},
        {"SignerRefused", PlanOf::Run, "2.0.0.0\r\n", L"9.0", false, true, kCannotRunText,
         "2.0.0.0\r\n"},
        {"NoVersionNothingRemembered", PlanOf::Run, nullptr, nullptr, true, true, nullptr, nullptr},
        {"NoVersionOnceRemembered", PlanOf::Run, "2.0.0.0", nullptr, true, true, kCannotRunText,
         "2.0.0.0"},
        {"GarbageIsReplaced", PlanOf::Run, "two", L"1.5", true, true, nullptr, "1.5.0.0\r\n"},
        {"CheckNeverWrites", PlanOf::Check, "2.0.0.0\r\n", L"2.1", true, true, nullptr,
         "2.0.0.0\r\n"},
        {"CheckRefusesOlder", PlanOf::Check, "2.0.0.0\r\n", L"1.5", true, true, kCannotRunText,
         "2.0.0.0\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ScratchFolder scratch = kestrin::test::NewScratchFolder(L"kestrin-plan-");
        const fs::path folder = scratch.Path();
        fs::create_directories(folder / "User");
        WriteAll(folder / "Update.ini",
                 std::string("[Settings]\r\nServerAddress=") + kServer + "\r\nServerUser=" +
                     servers::form::kUser + "\r\nServerPassword=" + servers::form::kPassword +
                     "\r\nServerSite=good\r\nUpdatePublisher=Kestrin Test Publisher\r\n");
        const fs::path remembered = folder / "UpdateContractor-Version.txt";
        if (row.remembered != nullptr) {
            WriteAll(remembered, row.remembered);
        }
        const std::wstring directory =
            folder.wstring() + static_cast<wchar_t>(fs::path::preferred_separator);
        FakeSystem system(directory);
        system.signerAccepted = row.signerAccepted;
        system.startSucceeds = row.startSucceeds;
        system.version = VersionOf(row.served);
        FtpClient client;
        UpdateSteps steps(directory, system, client,
                          row.plan == PlanOf::Run ? UpdateProgramPlan() : CheckPlan());
        const wchar_t* text = nullptr;
        const bool done = steps.Run([&text](const StepOutcome& outcome) {
            if (!outcome.Ok && text == nullptr && *StatusText(outcome.Step) != L'\0') {
                text = StatusText(outcome.Step);
            }
        });
        EXPECT_EQ(done, row.text == nullptr);
        EXPECT_EQ(text == nullptr ? std::string("handed over") : WideToUtf8(text),
                  row.text == nullptr ? std::string("handed over") : WideToUtf8(row.text));
        if (row.after == nullptr) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(remembered)));
        } else {
            EXPECT_EQ(ReadAll(remembered), row.after);
        }
        if (row.text != nullptr && row.plan == PlanOf::Run) {
            // A refused file is not left under the runnable name.
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "UpdateContractor.exe")));
        }
    }
}

// Settings problems: Update.exe goes on (and fails where a value is needed), the check stops.
TEST(RunPlanSettingsTest, TheCheckStopsOnSettingsProblemsAndTheRunGoesOn) {
    const ScratchFolder scratch = kestrin::test::NewScratchFolder(L"kestrin-plan-");
    const std::wstring directory =
        scratch.Path().wstring() + static_cast<wchar_t>(fs::path::preferred_separator);
    FakeSystem system(directory);
    for (const PlanOf plan : {PlanOf::Run, PlanOf::Check}) {
        FtpClient client;
        UpdateSteps steps(directory, system, client,
                          plan == PlanOf::Run ? UpdateProgramPlan() : CheckPlan());
        std::wstring heard;
        EXPECT_FALSE(steps.Run([&](const StepOutcome& outcome) {
            heard += std::wstring(NameOf(outcome.Step)) + (outcome.Ok ? L"+ " : L"- ");
        }));
        EXPECT_EQ(WideToUtf8(heard),
                  plan == PlanOf::Run ? "Settings- Internet+ Remove+ Connect- " : "Settings- ");
    }
}

// The settings step looks up the proxy of each web folder once, for the line that names them:
// always in the check, in Update.exe's run only when RunLog keeps its record (otherwise the walk
// looks up what it reaches). FTP entries and a second copy of an entry get none, and settings
// with a problem none at all.
TEST(RunPlanSettingsTest, TheSettingsStepLooksUpEachWebFoldersProxyOnceWhenItsLineIsRead) {
    const ScratchFolder scratch = kestrin::test::NewScratchFolder(L"kestrin-plan-");
    const std::wstring directory =
        scratch.Path().wstring() + static_cast<wchar_t>(fs::path::preferred_separator);
    struct Stop {};
    const struct {
        const char* name;
        PlanOf plan;
        std::string more;                  // lines of [Settings]
        std::vector<std::string> proxies;  // each folder's, "entry=proxy" ("direct" when none)
    } rows[] = {
        {"the check, the setting's proxy",
         PlanOf::Check,
         "ServerProxy=proxy.example:3128\r\n",
         {"https://192.0.2.1/k/=proxy.example:3128", "https://192.0.2.2/k/=proxy.example:3128"}},
        {"the check, none",
         PlanOf::Check,
         "ServerProxy=none\r\n",
         {"https://192.0.2.1/k/=direct", "https://192.0.2.2/k/=direct"}},
        {"the run without its record", PlanOf::Run, "ServerProxy=none\r\n", {}},
        {"the run with its record",
         PlanOf::Run,
         "ServerProxy=none\r\nRunLog=on\r\n",
         {"https://192.0.2.1/k/=direct", "https://192.0.2.2/k/=direct"}},
        {"a settings problem", PlanOf::Check, "ServerProxy=proxy.example\r\n", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteAll(scratch.Path() / "Update.ini",
                 "[Settings]\r\nServerAddress=https://192.0.2.1/k/, " + std::string(kServer) +
                     ", https://192.0.2.2/k/, https://192.0.2.1/k/\r\nServerUser=u\r\n"
                     "ServerPassword=p\r\nServerSite=good\r\nUpdatePublisher=Kestrin\r\n" +
                     row.more);
        FakeSystem system(directory);
        FtpClient client;
        UpdateSteps steps(directory, system, client,
                          row.plan == PlanOf::Run ? UpdateProgramPlan() : CheckPlan());
        std::vector<std::string> proxies;
        // Nothing past the settings step: the folders' addresses answer nothing.
        EXPECT_THROW((void)steps.Run([&](const StepOutcome& outcome) {
            for (const WebFolderProxy& folder : outcome.WebProxies) {
                proxies.push_back(WideToUtf8(folder.Entry) + "=" +
                                  (folder.Proxy.Proxy ? folder.Proxy.Proxy->Text() : "direct"));
                EXPECT_TRUE(folder.Proxy.BySetting);
            }
            throw Stop{};
        }),
                     Stop);
        EXPECT_EQ(proxies, row.proxies);
    }
}

// A second Update.exe started while the first still downloads finds the download held: it stops
// at the removal, before any connection, with the text of a run under way, and leaves the other
// run's download and everything else as they were.
TEST(RunPlanHeldDownloadTest, ADownloadHeldByAnotherRunStopsTheRunBeforeAnyConnection) {
    const ScratchFolder scratch = kestrin::test::NewScratchFolder(L"kestrin-plan-");
    const fs::path folder = scratch.Path();
    fs::create_directories(folder / "User");
    WriteAll(folder / "Update.ini",
             std::string("[Settings]\r\nServerAddress=") + kServer + "\r\nServerUser=" +
                 servers::form::kUser + "\r\nServerPassword=" + servers::form::kPassword +
                 "\r\nServerSite=good\r\nUpdatePublisher=Kestrin Test Publisher\r\n");
    const fs::path download = folder / "UpdateContractor.exe.part";
    WriteAll(download, "the first bytes of another run's download");
    WriteAll(folder / "UpdateContractor.exe", "an old copy");
    const auto held = test::LockAgainstDeletion(download);
    if (!held) {
        GTEST_SKIP() << "this platform lets an open download be removed";
    }
    const std::wstring directory =
        folder.wstring() + static_cast<wchar_t>(fs::path::preferred_separator);
    FakeSystem system(directory);
    FtpClient client;
    UpdateSteps steps(directory, system, client, UpdateProgramPlan());
    std::wstring heard;
    const wchar_t* text = nullptr;
    EXPECT_FALSE(steps.Run([&](const StepOutcome& outcome) {
        heard += (heard.empty() ? L"" : L" ") + std::wstring(NameOf(outcome.Step)) +
                 (outcome.Ok ? L"+" : L"-");
        if (!outcome.Ok && text == nullptr && *StatusText(outcome.Step) != L'\0') {
            text = StatusText(outcome.Step);
        }
    }));
    EXPECT_EQ(WideToUtf8(heard), "Settings+ Internet+ Remove-");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text), kAlreadyRunningText);
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(ReadAll(download), "the first bytes of another run's download");
    EXPECT_EQ(ReadAll(folder / "UpdateContractor.exe"), "an old copy");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "TIdFTP-Last-Passive.txt")));
}

// Points the temporary folder of this process at `folder` for as long as it lives.
class TemporaryFolderAt {
  public:
    explicit TemporaryFolderAt(const fs::path& folder) {
        for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
            const char* value = std::getenv(name);
            saved_.push_back(
                {name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
            Set(name, folder.string());
        }
    }
    ~TemporaryFolderAt() {
        for (const auto& [name, value] : saved_) {
            Set(name, value.value_or(""));
        }
    }
    TemporaryFolderAt(const TemporaryFolderAt&) = delete;
    TemporaryFolderAt& operator=(const TemporaryFolderAt&) = delete;

  private:
    static void Set(const std::string& name, const std::string& value) {
#ifdef _WIN32
        // The system's GetTempPath reads the process's environment block, not the C runtime's.
        SetEnvironmentVariableA(name.c_str(), value.empty() ? nullptr : value.c_str());
        _putenv_s(name.c_str(), value.c_str());
#else
        if (value.empty()) {
            unsetenv(name.c_str());
        } else {
            setenv(name.c_str(), value.c_str(), 1);
        }
#endif
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The working folder of this process at `folder` for as long as it lives.
class WorkingFolderAt {
  public:
    explicit WorkingFolderAt(const fs::path& folder) : saved_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~WorkingFolderAt() { fs::current_path(saved_); }
    WorkingFolderAt(const WorkingFolderAt&) = delete;
    WorkingFolderAt& operator=(const WorkingFolderAt&) = delete;

  private:
    fs::path saved_;
};

// A check that cannot make its folder for the download stops there: nothing is fetched, least of
// all into the working folder, and no later step is run.
TEST(RunPlanScratchTest, ACheckWithoutItsDownloadFolderStopsBeforeTheServer) {
    const ScratchFolder program = kestrin::test::NewScratchFolder(L"kestrin-plan-");
    const ScratchFolder working = kestrin::test::NewScratchFolder(L"kestrin-plan-cwd-");
    WriteAll(program.Path() / "Update.ini",
             std::string("[Settings]\r\nServerAddress=") + kServer + "\r\nServerUser=" +
                 servers::form::kUser + "\r\nServerPassword=" + servers::form::kPassword +
                 "\r\nServerSite=good\r\nUpdatePublisher=Kestrin Test Publisher\r\n");
    const std::wstring directory =
        program.Path().wstring() + static_cast<wchar_t>(fs::path::preferred_separator);
    FakeSystem system(directory);

    std::vector<std::wstring> lines;
    bool ok = true;
    {
        const WorkingFolderAt inWorking(working.Path());
        const TemporaryFolderAt missing(working.Path() / "no such folder");
        ok = RunUpdateCheck(directory, system, [&lines](const CheckLine& line) {
            lines.push_back(line.Step + (line.Ok ? L" ok" : L" FAILED"));
        });
    }
    EXPECT_FALSE(ok);
    std::wstring all;
    for (const std::wstring& line : lines) {
        all += line + L"; ";
    }
    EXPECT_EQ(WideToUtf8(all), "settings ok; internet ok; scratch folder FAILED; ");
    EXPECT_TRUE(system.verified.empty());
    EXPECT_TRUE(fs::is_empty(working.Path()));
    EXPECT_FALSE(fs::exists(program.Path() / "UpdateContractor.exe.part"));
}

// The removal says what stood under the program's name: nothing, an old copy (removed), a link
// (removed as itself, what it led to stays), or a folder (left, no copy).
TEST(RunPlanRemovalTest, TheRemoveLineSaysWhetherThereWasAnOldCopy){const struct {const char * name;
void (*plant)(const fs::path& program, const fs::path& elsewhere);
std::wstring line;
}  // namespace
rows[] = {
    {"none", [](const fs::path&, const fs::path&) {},
     L"remove: ok - none there: no old UpdateContractor.exe stood in the folder"},
    {"an old copy", [](const fs::path& program, const fs::path&) { WriteAll(program, "old"); },
     L"remove: ok - removed: the old UpdateContractor.exe"},
    {"a link",
     [](const fs::path& program, const fs::path& elsewhere) {
         kestrin::test::MakeSymlink(elsewhere, program);
     },
#ifdef _WIN32
     // Wine sees a link made from the Unix side as a plain file.
     L"remove: ok - removed: the old UpdateContractor.exe"},
#else
     L"remove: ok - removed: a link named UpdateContractor.exe (not what it led to)"},
#endif
    {"a folder", [](const fs::path& program, const fs::path&) { fs::create_directory(program); },
     L"remove: ok - none there: a folder named UpdateContractor.exe stands in its place"},
};
for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ScratchFolder folder = kestrin::test::NewScratchFolder(L"kestrin-plan-");
    const fs::path elsewhere = folder.Path() / "elsewhere.exe";
    WriteAll(elsewhere, "not ours");
    const fs::path program = folder.Path() / "UpdateContractor.exe";
    row.plant(program, elsewhere);
    const std::wstring directory =
        folder.Path().wstring() + static_cast<wchar_t>(fs::path::preferred_separator);
    FakeSystem system(directory);
    FtpClient client;
    UpdateSteps steps(directory, system, client, UpdateProgramPlan());
    const StepOutcome removal = steps.RemoveOldCopy();
    EXPECT_EQ(CheckLineText(DescribeStep(removal, steps.CurrentSettings())), row.line);
    EXPECT_EQ(ReadAll(elsewhere), "not ours");
    EXPECT_EQ(fs::is_directory(fs::symlink_status(program)), row.line.ends_with(L"place"));
}
}  // namespace kestrin

// The check of each entry on its own: one block per entry, the whole check in each with that entry
// as ServerAddress, then the summary; false when an entry failed. A list with a settings problem
// is the plain check's settings failure, with no block.
TEST(RunPlanEachTest, ChecksEveryEntryOnItsOwnAndSumsThemUp) {
    const ScratchFolder program = kestrin::test::NewScratchFolder(L"kestrin-plan-");
    fs::create_directories(program.Path() / "User");
    const auto writeSettings = [&](const std::string& address) {
        WriteAll(program.Path() / "Update.ini",
                 "[Settings]\r\nServerAddress=" + address + "\r\nServerUser=" +
                     servers::form::kUser + "\r\nServerPassword=" + servers::form::kPassword +
                     "\r\nServerSite=good\r\nUpdatePublisher=Kestrin Test Publisher\r\n");
    };
    const std::wstring directory =
        program.Path().wstring() + static_cast<wchar_t>(fs::path::preferred_separator);
    const auto run = [&](std::vector<std::wstring>& lines) {
        FakeSystem system(directory);
        return RunUpdateCheckEach(
            directory, system, [&](const std::wstring& heading) { lines.push_back(heading); },
            [&](const CheckLine& line) {
                lines.push_back(line.Step + (line.Ok ? L" ok" : L" FAILED"));
                if (line.Step == L"summary" || line.Step == L"settings") {
                    lines.push_back(line.Detail);
                }
            });
    };

    const std::string good = kServer;
    const std::string none = servers::run::kNoServer;
    writeSettings(" " + good + " , " + none);
    std::vector<std::wstring> lines;
    EXPECT_FALSE(run(lines));
    ASSERT_EQ(lines.size(), 16U);
    const std::vector<std::wstring> first(lines.begin(), lines.begin() + 10);
    const std::vector<std::wstring> firstExpected = {L"==== entry 1 of 2: " + Utf8ToWide(good),
                                                     L"settings ok",
                                                     lines[2],
                                                     L"internet ok",
                                                     L"connect ok",
                                                     L"folder ok",
                                                     L"download ok",
                                                     L"signature ok",
                                                     L"program folder ok",
                                                     L"==== entry 2 of 2: " + Utf8ToWide(none)};
    EXPECT_EQ(first, firstExpected);
    EXPECT_NE(lines[2].find(L"ServerAddress " + Utf8ToWide(good) + L","), std::wstring::npos)
        << WideToUtf8(lines[2]);
    EXPECT_NE(lines[11].find(L"ServerAddress " + Utf8ToWide(none) + L","), std::wstring::npos)
        << WideToUtf8(lines[11]);
    EXPECT_EQ(lines[12], L"internet ok");
    EXPECT_EQ(lines[13], L"connect FAILED");
    EXPECT_EQ(lines[14], L"summary FAILED");
    EXPECT_EQ(lines[15],
              L"1 of 2 entries passed every step: [1] " + Utf8ToWide(good) +
                  L": carried the file, every step ok; [2] " + Utf8ToWide(none) +
                  L": did not carry the file, FAILED at connect: refused: nothing listens at port "
                  L"21 there (error " +
                  (lines[15].find(L"(error 10061)") != std::wstring::npos ? L"10061" : L"111") +
                  L")");

    writeSettings(good + "," + good);
    lines.clear();
    EXPECT_TRUE(run(lines));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[lines.size() - 2], L"summary ok");
    EXPECT_EQ(lines.back(), L"all 2 entries passed every step: [1] " + Utf8ToWide(good) +
                                L": carried the file, every step ok; [2] " + Utf8ToWide(good) +
                                L": carried the file, every step ok");

    writeSettings(good + ",user:pw@" + good);
    lines.clear();
    EXPECT_FALSE(run(lines));
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0], L"settings FAILED");
}

// A watcher of the run that asks it to stop once it hears of the given step.
class StoppingWatcher final : public RunProgress {
  public:
    void Arrived(std::uint64_t arrived, std::optional<std::uint64_t> total) override {
        arrivals.push_back({arrived, total});
    }
    [[nodiscard]] std::stop_token Stop() const noexcept override { return stop.get_token(); }

    std::stop_source stop;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> arrivals;
};

// A run asked to stop starts no further step: stopped before the connection it changes nothing
// more; stopped once the file is here it never verifies or starts it, and leaves nothing under the
// download's or the program's name.
TEST_F(RunPlanTest, AStoppedRunStartsNoFurtherStepAndLeavesNothingUnverified) {
    const struct {
        const char* name;
        std::optional<UpdateStep> stopAt;  // none: stopped before the run
        const char* heard;
        bool oldCopyLeft;
    } rows[] = {
        {"before the run", std::nullopt, "", true},
        {"after the removal", UpdateStep::Remove, "Settings+ Internet+ Remove+ ", false},
        {"after the download", UpdateStep::Download,
         "Settings+ Internet+ Remove+ Connect+ Folder+ Download+ ", false},
    };
    WriteSettings(kServer, L"good");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WriteAll(LocalCopy(), "an old copy");
        FakeSystem system(ProgramDirectory());
        FtpClient client;
        UpdateSteps steps(ProgramDirectory(), system, client, UpdateProgramPlan());
        StoppingWatcher watcher;
        if (!row.stopAt) {
            watcher.stop.request_stop();
        }
        std::wstring heard;
        EXPECT_FALSE(steps.Run(
            [&](const StepOutcome& outcome) {
                heard += std::wstring(NameOf(outcome.Step)) + (outcome.Ok ? L"+ " : L"- ");
                if (row.stopAt == outcome.Step) {
                    watcher.stop.request_stop();
                }
            },
            watcher));
        EXPECT_EQ(WideToUtf8(heard), row.heard);
        EXPECT_TRUE(system.verified.empty()) << "the stopped run verified the download";
        EXPECT_EQ(fs::exists(LocalCopy()), row.oldCopyLeft);
        EXPECT_FALSE(fs::exists(fs::symlink_status(Download())));
        EXPECT_FALSE(client.Connected());
        // The walk began (and said so) only where the run reached the connection.
        EXPECT_EQ(watcher.arrivals.empty(), row.stopAt != UpdateStep::Download);
        std::error_code ignored;
        fs::remove(LocalCopy(), ignored);
    }
}

}  // namespace
}  // namespace kestrin
