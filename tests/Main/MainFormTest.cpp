// The update run's state machine without a window: fakes for the form, panel, timer, OS services
// and firewall; a real FTP server on loopback (form-server.py) for the download step.
#include "Main/MainForm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/File/File.h"
#include "StrLib/StrLib.h"
#include "tests/support/FileLock.h"
#include "tests/helpers/Symlink.h"
#include "tests/support/FakeSystemServices.h"
#include "tests/support/Files.h"
#include "tests/support/FormServer.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"
#include "tests/support/TestSigning.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;
using test::ReadAll;
using test::WriteAll;

// Everything the fakes see, in order.
using EventLog = std::vector<std::wstring>;

// The window's thread is the test's: what the run posts waits here until RunPostedUntil runs it.
class FakeForm final : public FormControl {
  public:
    explicit FakeForm(EventLog& log) : log_(log) {}
    void Close() override {
        ++closes;
        log_.push_back(L"close");
    }
    void ShowMessage(const std::wstring& text) override { log_.push_back(L"box: " + text); }
    void Hide() override { log_.push_back(L"hide"); }
    void Post(std::function<void()> work) override {
        {
            const std::lock_guard<std::mutex> lock(postedLock_);
            posted_.push_back(std::move(work));
            postedFrom_.push_back(std::this_thread::get_id());
        }
        postedWake_.notify_all();
    }
    void ShowProgress(const Progress& progress) override { taskbar.push_back(progress); }
    void HideProgress() override { ++taskbarHides; }

    // Runs what was posted, in order, on the calling thread until `done` holds; false when
    // `limit` passed first.
    bool RunPostedUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> lock(postedLock_);
                if (!postedWake_.wait_until(lock, deadline, [this] { return !posted_.empty(); })) {
                    return false;
                }
                work = std::move(posted_.front());
                posted_.pop_front();
            }
            work();
        }
        return true;
    }

    // The threads that posted, in order.
    std::vector<std::thread::id> PostedFrom() {
        const std::lock_guard<std::mutex> lock(postedLock_);
        return postedFrom_;
    }

    int closes = 0;
    std::vector<Progress> taskbar;
    int taskbarHides = 0;

  private:
    EventLog& log_;
    std::mutex postedLock_;
    std::condition_variable postedWake_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::thread::id> postedFrom_;
};

class FakePanel final : public PanelControl {
  public:
    [[nodiscard]] std::wstring Caption() const override { return caption_; }
    void SetCaption(const std::wstring& caption) override { caption_ = caption; }
    [[nodiscard]] Color FontColor() const override { return color_; }
    void SetFontColor(Color color) override { color_ = color; }
    void ShowProgress(const Progress& progress) override {
        shown.push_back(progress);
        showing = true;
    }
    void HideProgress() override { showing = false; }

    std::vector<Progress> shown;  // every progress shown, in order
    bool showing = false;

  private:
    std::wstring caption_ = kDownloadingText;
    Color color_{1, 2, 3};
};

class FakeTimer final : public TimerControl {
  public:
    explicit FakeTimer(EventLog& log) : log_(log) {}
    [[nodiscard]] bool Enabled() const override { return enabled_; }
    void SetEnabled(bool enabled) override {
        enabled_ = enabled;
        log_.push_back(enabled ? L"timer on " + std::to_wstring(interval_) : L"timer off");
    }
    [[nodiscard]] unsigned Interval() const override { return interval_; }
    void SetInterval(unsigned milliseconds) override { interval_ = milliseconds; }

  private:
    EventLog& log_;
    bool enabled_ = false;
    unsigned interval_ = kRunInterval;
};

using FakeSystem = test::FakeSystemServices;
using test::Raise;

class FakeFirewall final : public FirewallSetup {
  public:
    explicit FakeFirewall(EventLog& log) : log_(log) {}
    [[nodiscard]] int IsUserAnAdmin() override {
        log_.push_back(L"admin?");
        return admin ? 1 : 0;
    }
    long InitializeCom() override {
        log_.push_back(L"com on");
        return comResult;
    }
    std::vector<RuleReport> AllowProgramsThroughFirewall(const std::wstring& directory,
                                                         FormControl& form) override {
        log_.push_back(L"firewall " + directory);
        std::vector<RuleReport> findings;
        for (const std::wstring& text : failures) {
            form.ShowMessage(text);
            findings.push_back({directory + L"Kestrin.exe", RuleOutcome::Failed, text});
        }
        findings.push_back({directory + L"Update.exe", RuleOutcome::Found, L""});
        if (raises) {
            throw std::runtime_error("unexpected");
        }
        return findings;
    }
    void UninitializeCom() override { log_.push_back(L"com off"); }

    bool admin = true;
    bool raises = false;
    long comResult = 0;  // S_OK
    std::vector<std::wstring> failures;

  private:
    EventLog& log_;
};

constexpr const wchar_t* kPublisher = kestrin::test::kTestPublisherWide;
// Any pin: the fake starts without checking; the run must hand the setting on as it stands.
constexpr wchar_t kPublisherKey[] =
    L"00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
namespace servers = kestrin::test::servers;  // the address table, tests/servers/addresses
// The test server of this build (form-server.py): a native and a Windows run do not meet.
constexpr const char* kServer = test::kFormServer;

// A program directory with an Update.ini, and the window's parts as fakes around a TMainForm.
class MainFormTest : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_ = kestrin::test::NewScratchFolder(L"kestrin-run-");
        directory_ = scratch_.Path();
        fs::create_directories(directory_ / "User");
        WriteSettings(kServer, L"good");
    }

    void TearDown() override { mainForm_.reset(); }

    void WriteSettings(const std::string& address, const std::wstring& site,
                       const std::string& more = "") {
        WriteAll(directory_ / "Update.ini",
                 "[Settings]\r\nServerAddress=" + address + "\r\nServerUser=" +
                     servers::form::kUser + "\r\nServerPassword=" + servers::form::kPassword +
                     "\r\nServerSite=" + WideToUtf8(site) +
                     "\r\nUpdatePublisher=" + WideToUtf8(kPublisher) +
                     "\r\nUpdatePublisherKey=" + WideToUtf8(kPublisherKey) + "\r\n" + more);
    }

    // The form as the program creates it; reads Update.ini as it is at this moment.
    TMainForm& Form() {
        if (!system_) {
            system_.emplace(ProgramDirectory());
        }
        if (!mainForm_) {
            mainForm_.emplace(form_, panel_, timer_, *system_, firewall_);
        }
        return *mainForm_;
    }

    FakeSystem& System() {
        (void)Form();
        return *system_;
    }

    // The program directory as SoftDir gives it, ending in a separator.
    std::wstring ProgramDirectory() const {
        return directory_.wstring() + static_cast<wchar_t>(fs::path::preferred_separator);
    }

    fs::path LocalCopy() const { return directory_ / "UpdateContractor.exe"; }
    fs::path Download() const { return directory_ / "UpdateContractor.exe.part"; }

    // The show event, and the first tick that it arms; the run is then under way.
    void ShowAndStartTheRun() {
        Form().FormShow();
        ASSERT_TRUE(timer_.Enabled());
        ASSERT_EQ(timer_.Interval(), kRunInterval);
        log_.clear();
        Form().TimerTimer();
    }

    // Whether the run's end has been shown: the window closed, or the close's timer started.
    bool RunEnded() const { return form_.closes > 0 || timer_.Enabled(); }

    // Serves the window's thread until the run's end has been shown.
    void RunToTheEnd() {
        ASSERT_TRUE(form_.RunPostedUntil([this] { return RunEnded(); }, std::chrono::seconds(90)))
            << "the run did not end";
    }

    // The show event, the first tick, and the run to its end as the window shows it.
    void ShowAndTick() {
        ShowAndStartTheRun();
        RunToTheEnd();
    }

    void ExpectFailureShown(const std::wstring& text) {
        EXPECT_EQ(panel_.Caption(), text);
        EXPECT_EQ(panel_.FontColor(), kRed);
        EXPECT_TRUE(timer_.Enabled());
        EXPECT_EQ(timer_.Interval(), kCloseInterval);
        EXPECT_EQ(form_.closes, 0);
        EXPECT_FALSE(panel_.showing) << "the progress bar outlived the run";
        // Five seconds later: the closing tick, and nothing else.
        Form().TimerTimer();
        EXPECT_EQ(form_.closes, 1);
        EXPECT_FALSE(timer_.Enabled());
        EXPECT_EQ(panel_.Caption(), text);
    }

    ScratchFolder scratch_;
    fs::path directory_;
    EventLog log_;
    FakeForm form_{log_};
    FakePanel panel_;
    FakeTimer timer_{log_};
    FakeFirewall firewall_{log_};
    std::optional<FakeSystem> system_;
    std::optional<TMainForm> mainForm_;
};

TEST_F(MainFormTest, ShowEventForAnAdministratorDoesTheFirewallWorkThenArmsTheTimer) {
    firewall_.failures = {L"EOleSysError:first", L"EOleSysError:second"};
    Form().FormShow();
    const std::wstring directory = ProgramDirectory();
    EXPECT_EQ(log_,
              (EventLog{L"admin?", L"com on", L"firewall " + directory, L"box: EOleSysError:first",
                        L"box: EOleSysError:second", L"com off", L"timer on 500"}));
}

TEST_F(MainFormTest, ShowEventForAUserWhoIsNoAdministratorOnlyArmsTheTimer) {
    firewall_.admin = false;
    Form().FormShow();
    EXPECT_EQ(log_, (EventLog{L"admin?", L"timer on 500"}));
}

TEST_F(MainFormTest, ShowEventReleasesComAndArmsTheTimerWhenTheFirewallWorkRaises) {
    firewall_.raises = true;
    Form().FormShow();
    const std::wstring directory = ProgramDirectory();
    EXPECT_EQ(log_, (EventLog{L"admin?", L"com on", L"firewall " + directory, L"com off",
                              L"timer on 500"}));
}

// COM is left only when InitializeCom entered it; the firewall work and the timer come either way.
TEST_F(MainFormTest, ShowEventLeavesComOnlyWhenItWasEntered) {
    const struct {
        const char* name;
        long result;
        bool left;
    } rows[] = {
        {"S_OK", 0, true},
        {"S_FALSE: entered before", 1, true},
        {"RPC_E_CHANGED_MODE", static_cast<long>(0x80010106UL), false},
        {"E_OUTOFMEMORY", static_cast<long>(0x8007000EUL), false},
    };
    const std::wstring directory = ProgramDirectory();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log_.clear();
        firewall_.comResult = row.result;
        Form().FormShow();
        EventLog expected{L"admin?", L"com on", L"firewall " + directory};
        if (row.left) {
            expected.push_back(L"com off");
        }
        expected.push_back(L"timer on 500");
        EXPECT_EQ(log_, expected);
    }
}

TEST_F(MainFormTest, SuccessStartsTheVerifiedCopyAndClosesAtOnce) {
    WriteAll(LocalCopy(), "an old copy");
    ShowAndTick();
    EXPECT_EQ(ReadAll(LocalCopy()), test::FormServedProgram());
    const std::wstring directory = ProgramDirectory();
    ASSERT_EQ(System().starts.size(), 1u);
    EXPECT_EQ(System().starts[0].program, directory + L"UpdateContractor.exe");
    // The download waits under a name of its own, never the runnable one, until it is verified.
    EXPECT_EQ(System().starts[0].download, directory + L"UpdateContractor.exe.part");
    EXPECT_FALSE(System().starts[0].programNameTaken);
    EXPECT_TRUE(System().starts[0].writtenIsTheDownload);
    EXPECT_EQ(System().starts[0].programContent, test::FormServedProgram());
    EXPECT_FALSE(fs::exists(directory_ / "UpdateContractor.exe.part"));
    EXPECT_EQ(System().starts[0].workingDirectory, directory + L"User");
    EXPECT_EQ(System().starts[0].publisher, kPublisher);
    EXPECT_EQ(System().starts[0].publisherKey, kPublisherKey);
    EXPECT_EQ(form_.closes, 1);
    EXPECT_FALSE(timer_.Enabled());
    EXPECT_EQ(timer_.Interval(), kCloseInterval);
    EXPECT_EQ(panel_.Caption(), kDownloadingText);
    EXPECT_NE(panel_.FontColor(), kRed);
    // The remembered mode: passive worked first, so there is no marker file.
    EXPECT_FALSE(fs::exists(directory_ / "TIdFTP-Last-Passive.txt"));
}

// A failed run shows the text of the step that ended it in red and closes on the next tick. Which
// step ends a run with which text, and what it leaves, is the run's own table
// (tests/UpdateRun/UpdateStepsTest).
TEST_F(MainFormTest, AFailedRunShowsItsTextInRedAndClosesOnTheNextTick) {
    WriteSettings(kServer, L"nofile");
    WriteAll(LocalCopy(), "an old copy");
    ShowAndTick();
    // Nothing unverified is left under the runnable name: not the empty file of a missing one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(LocalCopy())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Download())));
    EXPECT_TRUE(System().starts.empty());
    ExpectFailureShown(kMissingText);
}

// With RunLog=on each run adds its block, in the check's words, to the record in the user's local
// data folder; without, nothing is written there. A record that cannot be written changes
// neither the text shown nor the close.
TEST_F(MainFormTest, RunLogOnKeepsEachRunsBlockAndNothingElseChanges) {
    const struct {
        const char* name;
        const char* runLog;
        const wchar_t* site;
        bool folderAtRecord;
        const wchar_t* shown;            // null: the run succeeds and the window closes
        std::vector<std::string> lines;  // in the record's block, in this order; none: no record
    } rows[] = {
        {"success",
         "RunLog=on\r\n",
         L"good",
         false,
         nullptr,
         {"==== Update.exe run ", "version: Update.exe 9.8.7.6", "program folder: ",
          "firewall: FAILED - ", "Kestrin.exe: its rule cannot be added: EOleSysError:denied",
          "firewall: ok - ", "Update.exe: its rule was there", "settings: ok - ", "internet: ok - ",
          "remove: ok - ", "connect: ok - passive mode", "folder: ok - good/",
          "download: ok - UpdateContractor.exe, 256000 bytes", "signature: ",
          "start: ok - UpdateContractor.exe was started", "shown: nothing, the window closed"}},
        {"missing file",
         "runlog=ON\r\n",
         L"nofile",
         false,
         kMissingText,
         {"connect: ok - ", "download: FAILED - UpdateContractor.exe: ",
          "shown: \"The latest update program is missing on Kestrin website.\""}},
        {"no RunLog", "", L"good", false, nullptr, {}},
        {"another value", "RunLog=yes\r\n", L"nofile", false, kMissingText, {}},
        {"a folder at the record's name", "RunLog=on\r\n", L"nofile", true, kMissingText, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        mainForm_.reset();
        system_.reset();
        form_.closes = 0;
        panel_.SetCaption(kDownloadingText);
        panel_.SetFontColor(Color{});
        firewall_.failures = {L"EOleSysError:denied"};
        const ScratchFolder localData = test::NewScratchFolder(L"kestrin-local-");
        const fs::path record = localData.Path() / "Kestrin" / "Update" / "Update.log";
        if (row.folderAtRecord) {
            fs::create_directories(record);
        }
        WriteSettings(kServer, row.site, row.runLog);
        System().localData = localData.Path();
        ShowAndTick();
        if (row.shown != nullptr) {
            ExpectFailureShown(row.shown);
        } else {
            EXPECT_EQ(form_.closes, 1);
            EXPECT_EQ(panel_.Caption(), kDownloadingText);
        }
        if (row.lines.empty()) {
            EXPECT_TRUE(!fs::exists(record) || fs::is_directory(record));
            continue;
        }
        const std::string text = ReadAll(record);
        EXPECT_EQ(text.rfind("\xEF\xBB\xBF==== Update.exe run ", 0), 0U) << text;
        std::size_t at = 0;
        for (const std::string& line : row.lines) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << " in\n" << text;
        }
        // Neither the password nor the user name, whatever the step.
        EXPECT_EQ(text.find(servers::form::kPassword), std::string::npos);
        EXPECT_EQ(text.find(std::string("=") + servers::form::kUser), std::string::npos);
        EXPECT_EQ(text.find(std::string(" ") + servers::form::kUser), std::string::npos);
    }
}

// An error of any kind that ends a step still ends the run with that step's text in red and the
// close five seconds later, never with a window that closes at once and says nothing.
TEST_F(MainFormTest, AServiceThatRaisesStillShowsItsStepsText) {
    System().raise = Raise::RuntimeErrorAtInternet;
    ShowAndTick();
    ExpectFailureShown(kNoInternetText);
}

TEST_F(MainFormTest, RunningOutOfMemoryAtTheStartStillShowsItsTextAndLeavesNothing) {
    WriteAll(LocalCopy(), "an old copy");
    System().raise = Raise::OutOfMemoryAtStart;
    ShowAndTick();
    ASSERT_EQ(System().starts.size(), 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(LocalCopy())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Download())));
    ExpectFailureShown(kCannotRunText);
}

TEST_F(MainFormTest, WrongPasswordIsNoSession) {
    WriteAll(directory_ / "Update.ini", std::string("[Settings]\r\nServerAddress=") + kServer +
                                            "\r\nServerUser=" + servers::form::kUser +
                                            "\r\nServerPassword=wrong\r\nServerSite=good\r\n");
    ShowAndTick();
    ExpectFailureShown(kCannotConnectText);
}

TEST_F(MainFormTest, MissingSettingsFileFailsAtTheConnection) {
    fs::remove(directory_ / "Update.ini");
    ShowAndTick();
    EXPECT_TRUE(System().starts.empty());
    ExpectFailureShown(kCannotConnectText);
}

TEST_F(MainFormTest, AnOldCopyThatCannotBeDeletedStopsTheRunBeforeAnyConnection) {
    WriteAll(LocalCopy(), "a running update program");
    const auto lock = test::LockAgainstDeletion(LocalCopy());
    if (!lock) {
        GTEST_SKIP() << "this platform lets a running program's file be deleted";
    }
    ShowAndTick();
    EXPECT_EQ(ReadAll(LocalCopy()), "a running update program");
    EXPECT_FALSE(fs::exists(directory_ / "TIdFTP-Last-Passive.txt"));
    EXPECT_TRUE(System().starts.empty());
    ExpectFailureShown(kAlreadyRunningText);
}

TEST_F(MainFormTest, TheRunHappensOnceEvenWhenTheTimerTicksAgain) {
    System().startSucceeds = false;
    ShowAndTick();
    ExpectFailureShown(kCannotRunText);
    Form().TimerTimer();
    EXPECT_EQ(System().starts.size(), 1u);
    EXPECT_EQ(panel_.Caption(), kCannotRunText);
}

// The removal step: without an old copy it succeeds and the run goes on; an old copy goes.
TEST_F(MainFormTest, TheRunGoesOnWithoutAnOldCopyAndRemovesOne) {
    ShowAndTick();
    EXPECT_EQ(System().starts.size(), 1u);
    EXPECT_EQ(form_.closes, 1);

    mainForm_.reset();
    system_.reset();
    form_.closes = 0;
    WriteAll(LocalCopy(), "old");
    WriteSettings(servers::run::kNoServer, L"good");
    ShowAndTick();
    EXPECT_FALSE(fs::exists(LocalCopy()));
    ExpectFailureShown(kCannotConnectText);
}

// A run cut off during its download (ended from Task Manager, a log-off, a power cut) leaves the
// start of a download under its own name, never under the runnable one: the next run removes it
// with the old copy and hands over.
TEST_F(MainFormTest, TheNextRunRemovesADownloadThatWasCutOff) {
    WriteAll(Download(), "the first bytes of an unverified program");
    WriteAll(LocalCopy(), "an old copy");
    WriteSettings(servers::run::kNoServer, L"good");
    ShowAndTick();
    EXPECT_FALSE(fs::exists(Download()));
    EXPECT_FALSE(fs::exists(LocalCopy()));
    ExpectFailureShown(kCannotConnectText);

    mainForm_.reset();
    system_.reset();
    form_.closes = 0;
    WriteSettings(kServer, L"good");
    WriteAll(Download(), "the first bytes of an unverified program");
    ShowAndTick();
    ASSERT_EQ(System().starts.size(), 1u);
    EXPECT_EQ(System().starts[0].programContent, test::FormServedProgram());
    EXPECT_EQ(form_.closes, 1);
}

// What stands at the local copy's path before the run, and what the removal step makes of it (the
// run then goes on to the connection, which finds no server). A link there points at a file
// elsewhere, which must survive. (Under Wine the link is a Unix symbolic link, which the Windows
// calls see as a plain file.)
TEST_F(MainFormTest, TheRunRemovesWhatStandsAtTheLocalCopyAsItself) {
    enum class Entry { kFile, kLink, kFolder };
    const struct {
        const char* name;
        Entry entry;
        bool leftStanding;
    } rows[] = {
        {"a file", Entry::kFile, false},
        {"a link to a file elsewhere", Entry::kLink, false},
        {"a folder, which is no copy", Entry::kFolder, true},
    };
    const fs::path elsewhere = directory_.parent_path() / (directory_.filename().string() + "-x");
    WriteSettings(servers::run::kNoServer, L"good");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        mainForm_.reset();
        system_.reset();
        form_.closes = 0;
        panel_.SetCaption(kDownloadingText);
        WriteAll(elsewhere, "precious");
        switch (row.entry) {
            case Entry::kFile:
                WriteAll(LocalCopy(), "old");
                break;
            case Entry::kLink:
                test::MakeSymlink(elsewhere, LocalCopy());
                break;
            case Entry::kFolder:
                fs::create_directory(LocalCopy());
                break;
        }
        ShowAndTick();
        // Not "Update program is already running.": the removal step let the run go on.
        ExpectFailureShown(kCannotConnectText);
        EXPECT_EQ(fs::exists(fs::symlink_status(LocalCopy())), row.leftStanding);
        EXPECT_EQ(ReadAll(elsewhere), "precious");
        std::error_code ignored;
        fs::remove_all(LocalCopy(), ignored);
    }
    fs::remove(elsewhere);
}

// The download's three ends, as the run's tick meets them: fetched (the start follows), no
// session (the updates folder refused) and a failed fetch. The session is over after each.
TEST_F(MainFormTest, TheDownloadEndsEachWithTheSessionClosed) {
    const struct {
        const wchar_t* site;
        const wchar_t* text;  // null: handed over
    } rows[] = {
        {L"good", nullptr},
        {L"nofile", kMissingText},
        {L"nofolder", kCannotConnectText},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(WideToUtf8(row.site));
        mainForm_.reset();
        system_.reset();
        form_.closes = 0;
        panel_.SetCaption(kDownloadingText);
        WriteSettings(kServer, row.site);
        ShowAndTick();
        EXPECT_FALSE(Form().IdFTP.Connected());
        if (row.text == nullptr) {
            EXPECT_EQ(form_.closes, 1);
            EXPECT_EQ(System().starts.size(), 1u);
        } else {
            ExpectFailureShown(row.text);
            EXPECT_TRUE(System().starts.empty());
        }
    }
}

// The run waits on its own thread: the tick returns at once, and while a busy server's pauses
// last the window's thread is free and is told how the run goes. A close, asked from outside or
// by a tick that comes while the run lasts, ends the run within moments (not at the end of the
// busy servers' minute) with nothing left and no text; no tick ever starts a second run.
TEST_F(MainFormTest, ABusyServersPauseLeavesTheWindowFreeAndACloseEndsTheRun) {
    for (const bool byTick : {false, true}) {
        SCOPED_TRACE(byTick ? "a tick during the run" : "a close asked from outside");
        mainForm_.reset();
        system_.reset();
        form_.closes = 0;
        panel_.shown.clear();
        log_.clear();
#ifdef _WIN32
        WriteSettings(servers::form::kWindowsBusy, L"good");
#else
        WriteSettings(servers::form::kNativeBusy, L"good");
#endif
        WriteAll(LocalCopy(), "an old copy");
        ShowAndStartTheRun();
        EXPECT_FALSE(RunEnded()) << "the tick waited for the run";
        // The window's thread serves what the run posts while the run pauses.
        EXPECT_FALSE(form_.RunPostedUntil([] { return false; }, std::chrono::milliseconds(1500)));
        EXPECT_FALSE(RunEnded());
        ASSERT_FALSE(panel_.shown.empty()) << "the window was told nothing while the run waited";
        EXPECT_FALSE(panel_.shown.front().Total.has_value());
        for (const std::thread::id from : form_.PostedFrom()) {
            EXPECT_NE(from, std::this_thread::get_id());
        }

        const auto closeAsked = std::chrono::steady_clock::now();
        if (byTick) {
            Form().TimerTimer();
        } else {
            EXPECT_FALSE(Form().FormCloseQuery());
        }
        EXPECT_EQ(form_.closes, 0) << "closed before the run had cleaned up";
        EXPECT_EQ(log_.back(), L"hide");
        RunToTheEnd();
        EXPECT_LT(std::chrono::steady_clock::now() - closeAsked, std::chrono::seconds(20));
        EXPECT_EQ(form_.closes, 1);
        EXPECT_FALSE(timer_.Enabled());
        EXPECT_EQ(panel_.Caption(), kDownloadingText);
        EXPECT_NE(panel_.FontColor(), kRed);
        EXPECT_FALSE(panel_.showing);
        EXPECT_TRUE(System().starts.empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(LocalCopy())));
        EXPECT_FALSE(fs::exists(fs::symlink_status(Download())));
        // Once the window is gone, nothing comes of the timer either.
        Form().TimerTimer();
        EXPECT_TRUE(System().starts.empty());
    }
}

// A close while the file arrives: the download stops, is never put in place and nothing of it
// stays, the old copy is gone as the removal step left it, and the window closes without a text.
TEST_F(MainFormTest, ACloseDuringTheDownloadLeavesNothingRunnable) {
    WriteSettings(kServer, L"slow");
    WriteAll(LocalCopy(), "an old copy");
    ShowAndStartTheRun();
    const auto arriving = [this] {
        std::error_code error;
        return fs::file_size(Download(), error) > 0 && !error;
    };
    // Polled while serving the window: the file grows on the run's thread.
    bool downloading = false;
    for (int i = 0; i < 1000 && !downloading && !RunEnded(); ++i) {
        (void)form_.RunPostedUntil([] { return false; }, std::chrono::milliseconds(10));
        downloading = arriving();
    }
    ASSERT_TRUE(downloading) << "the download never began";
    const auto closeAsked = std::chrono::steady_clock::now();
    EXPECT_FALSE(Form().FormCloseQuery());
    RunToTheEnd();
    // The copy heeds the stop: the rest of the file (some eight seconds) is not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - closeAsked, std::chrono::seconds(4));
    EXPECT_EQ(form_.closes, 1);
    EXPECT_EQ(panel_.Caption(), kDownloadingText);
    EXPECT_NE(panel_.FontColor(), kRed);
    EXPECT_TRUE(System().starts.empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(LocalCopy())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(Download())));
}

// A close, or the end of the session, while the run waits for a server that never greets: the
// wait ends with the close, not at its 15 s bound (the end of a session waits only
// kEndSessionWaitMs for the run), and the run ends as a closed run does: no text, nothing
// runnable left, the old copy gone as the removal step left it.
TEST_F(MainFormTest, ACloseWhileTheServerNeverAnswersEndsTheRunAtOnce) {
    for (const bool endOfSession : {false, true}) {
        SCOPED_TRACE(endOfSession ? "the end of the session" : "a close");
        mainForm_.reset();
        system_.reset();
        form_.closes = 0;
        WriteSettings(servers::ftp::kWindowStopGreeting, L"good");
        WriteAll(LocalCopy(), "an old copy");
        ShowAndStartTheRun();
        // The run reaches the server and waits for its greeting.
        EXPECT_FALSE(form_.RunPostedUntil([] { return false; }, std::chrono::milliseconds(500)));
        ASSERT_FALSE(RunEnded());
        const auto closeAsked = std::chrono::steady_clock::now();
        if (endOfSession) {
            Form().FormEndSession();
        } else {
            EXPECT_FALSE(Form().FormCloseQuery());
        }
        RunToTheEnd();
        EXPECT_LT(std::chrono::steady_clock::now() - closeAsked, std::chrono::seconds(2));
        EXPECT_EQ(form_.closes, 1);
        EXPECT_EQ(panel_.Caption(), kDownloadingText);
        EXPECT_NE(panel_.FontColor(), kRed);
        EXPECT_TRUE(System().starts.empty());
        EXPECT_FALSE(Form().IdFTP.Connected());
        EXPECT_FALSE(fs::exists(fs::symlink_status(LocalCopy())));
        EXPECT_FALSE(fs::exists(fs::symlink_status(Download())));
    }
}

// The bar and the task-bar button are told how far the download has come: in order, never past
// the size the server announced, with no size when it announced none; both go at the run's end.
TEST_F(MainFormTest, ProgressIsShownInOrderAndNeverPastTheSize) {
    const struct {
        const wchar_t* site;
        std::optional<std::uint64_t> announced;
    } rows[] = {
        {L"sized", test::FormServedProgram().size()},
        {L"good", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(WideToUtf8(row.site));
        mainForm_.reset();
        system_.reset();
        form_.closes = 0;
        panel_.shown.clear();
        form_.taskbar.clear();
        WriteSettings(kServer, row.site);
        ShowAndTick();
        EXPECT_EQ(form_.closes, 1);
        ASSERT_FALSE(panel_.shown.empty());
        EXPECT_EQ(form_.taskbar, panel_.shown);
        EXPECT_FALSE(panel_.showing);
        EXPECT_GE(form_.taskbarHides, 1);
        bool totalSeen = false;
        for (std::size_t i = 0; i < panel_.shown.size(); ++i) {
            const Progress& now = panel_.shown[i];
            if (i > 0) {
                EXPECT_GE(now.Arrived, panel_.shown[i - 1].Arrived);
            }
            if (now.Total) {
                totalSeen = true;
                EXPECT_EQ(now.Total, row.announced);
                EXPECT_LE(now.Arrived, *now.Total);
            }
        }
        EXPECT_EQ(totalSeen, row.announced.has_value());
    }
}

// Links planted at the marker's path and at the download path, pointing at files elsewhere: a
// whole run leaves those files as they were, and the fetched copy is a file of its own.
TEST_F(MainFormTest, ARunNeverWritesOrDeletesThroughALink) {
    const fs::path elsewhere = directory_.parent_path() / (directory_.filename().string() + "-x");
    fs::create_directories(elsewhere);
    WriteAll(elsewhere / "marker-target", "marker precious");
    WriteAll(elsewhere / "copy-target", "copy precious");
    test::MakeSymlink(elsewhere / "marker-target", directory_ / "TIdFTP-Last-Passive.txt");
    test::MakeSymlink(elsewhere / "copy-target", LocalCopy());
    WriteAll(elsewhere / "download-target", "download precious");
    test::MakeSymlink(elsewhere / "download-target", Download());
    ShowAndTick();
    EXPECT_EQ(form_.closes, 1);
    ASSERT_EQ(System().starts.size(), 1u);
    EXPECT_EQ(ReadAll(elsewhere / "marker-target"), "marker precious");
    EXPECT_EQ(ReadAll(elsewhere / "copy-target"), "copy precious");
    EXPECT_EQ(ReadAll(elsewhere / "download-target"), "download precious");
    EXPECT_EQ(fs::symlink_status(LocalCopy()).type(), fs::file_type::regular);
    EXPECT_EQ(ReadAll(LocalCopy()), test::FormServedProgram());
    fs::remove_all(elsewhere);
}

}  // namespace
}  // namespace kestrin
