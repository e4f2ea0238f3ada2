#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Main/FirewallSetup.h"
#include "Platform/Ftp/FtpClient.h"
#include "Platform/Ui/Controls.h"
#include "UpdateRun/RunProgress.h"
#include "UpdateRun/RunWording.h"
#include "UpdateRun/SystemServices.h"
#include "UpdateRun/UpdateSteps.h"

namespace kestrin {

// The timer's interval is the run's only state: kRunInterval until the run has happened,
// kCloseInterval from the first tick on, so a tick that finds kCloseInterval closes the window.
inline constexpr unsigned kRunInterval = 500;
inline constexpr unsigned kCloseInterval = 5000;

// The initial caption of the status panel.
inline constexpr wchar_t kDownloadingText[] = L"Downloading the latest update program ...";

// How long the end of the session waits for a stopped run to clean up: the system ends a
// program that holds up the session's end after about five seconds.
inline constexpr int kEndSessionWaitMs = 3000;

// The main window's logic: the show event, the timer's tick that runs the update once, the
// close, and what the run shows while it lasts. The window itself (Panel, Timer, the form) and
// the OS services come in by reference and must outlive this object; the FTP client IdFTP is its
// own. The events come on the window's thread; the run itself goes on a worker thread of its own,
// so that the window keeps answering and painting while the run waits on the network, a busy
// server's pause or the signature check, and the worker hands its progress and its end back to
// the window's thread (FormControl::Post), where alone they are shown.
class TMainForm final : private RunProgress {
  public:
    // Reads the settings from Update.ini in the program directory (missing file or keys give
    // empty settings, so the run fails in the step that needs them). `system` is used by the run's
    // steps only.
    TMainForm(FormControl& form, PanelControl& panel, TimerControl& timer, SystemServices& system,
              FirewallSetup& firewall);

    // A run still under way is asked to stop, and waited for.
    ~TMainForm() override;

    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    // The program directory, ending in a separator.
    [[nodiscard]] std::wstring SoftDir();

    // The show event: for an administrator the firewall rules (COM released on every path, what
    // became of each rule kept for the run's record), then for everyone the timer armed with
    // kRunInterval.
    void FormShow();

    // The timer's tick. The first starts the run (UpdateSteps::Run with UpdateProgramPlan) on the
    // worker and returns; when the run has ended, the step that ended it is shown with its
    // StatusText in red and the timer started towards the close, or, when it handed over, the
    // window closes (with RunLog=on the run's block is added to the record, RunRecord, before
    // either). A tick that finds kCloseInterval closes the window, or, while the run is still
    // under way, asks for the close as FormCloseQuery does: no tick ever starts a second run.
    void TimerTimer();

    // A close asked from outside (Alt+F4, the session's end). Before the run and after it the
    // window may close (true). While the run is under way it may not yet: the window is hidden,
    // the run is asked to stop (RunProgress::Stop), and once it has cleaned up (nothing
    // unverified left under a runnable name) the window closes without a status text.
    [[nodiscard]] bool FormCloseQuery();

    // The session is ending, and the program may be ended soon after this returns: as
    // FormCloseQuery, then a wait of at most kEndSessionWaitMs for the run to clean up. A window
    // with no run under way closes.
    void FormEndSession();

    PanelControl& Panel;
    TimerControl& Timer;
    FtpClient IdFTP;

  private:
    // How the run ended, as the worker hands it to the window's thread.
    struct RunEnd {
        bool HandedOver = false;
        std::wstring Shown;  // the status text; empty when handed over or stopped
    };

    // RunProgress, on the worker.
    void Arrived(std::uint64_t arrived, std::optional<std::uint64_t> total) override;
    [[nodiscard]] std::stop_token Stop() const noexcept override;

    // The worker's whole life: the run, the record, and its end posted to the window.
    void RunOnWorker() noexcept;
    // On the window's thread.
    void ShowArrival();
    void ShowRunEnd(const RunEnd& end);
    // Shows a failure: `text` in red, and the timer started towards the close.
    void ShowFailure(const std::wstring& text);

    // Adds the run's block to the current user's record when RunLog=on; whatever happens there
    // changes nothing of the run.
    void KeepRecord(std::time_t started, std::vector<CheckLine> steps,
                    const std::wstring& shown) noexcept;

    FormControl& form_;
    FirewallSetup& firewall_;
    SystemServices& system_;
    UpdateSteps steps_;
    // The show event's firewall work, for the record.
    bool firewallChecked_ = false;
    std::vector<RuleReport> firewallFindings_;

    // The window's thread only: from the first tick until the run's end has been shown, and
    // whether a close was asked for meanwhile.
    bool running_ = false;
    bool closeAsked_ = false;
    std::stop_source stop_;
    // The latest arrival, handed from the worker to the window: at most one posted at a time,
    // and no more often than every kProgressRepaintMs.
    std::mutex arrivalLock_;
    Progress arrival_;
    bool arrivalPosted_ = false;
    std::chrono::steady_clock::time_point arrivalPostedAt_{};
    // Set by the worker as its last act.
    std::mutex endLock_;
    std::condition_variable ended_;
    bool workerDone_ = false;
    std::thread worker_;
};

}  // namespace kestrin
