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
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Ftp/FtpClient.h"
#include "StrLib/StrLib.h"
#include "UpdateRun/CheckRun.h"
#include "UpdateRun/RunWording.h"
#include "tests/support/FakeSystemServices.h"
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
    EXPECT_EQ(WideToUtf8(all), "settings ok; internet ok; download FAILED; ");
    EXPECT_TRUE(system.verified.empty());
    EXPECT_TRUE(fs::is_empty(working.Path()));
    EXPECT_FALSE(fs::exists(program.Path() / "UpdateContractor.exe.part"));
}

}  // namespace
}  // namespace kestrin
