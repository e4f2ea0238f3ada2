#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "Main/FirewallSetup.h"
#include "Platform/Ftp/FtpClient.h"
#include "Platform/Ui/Controls.h"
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

// The main window's logic: the show event, the timer's tick that runs the update once, and the
// steps of that run. The window itself (Panel, Timer, the form) and the OS services come in by
// reference and must outlive this object; the FTP client IdFTP is its own. Everything runs on
// the one user-interface thread.
class TMainForm {
  public:
    // Reads the settings from Update.ini in the program directory (missing file or keys give
    // empty settings, so the run fails in the step that needs them). `system` is used by the run's
    // steps only.
    TMainForm(FormControl& form, PanelControl& panel, TimerControl& timer, SystemServices& system,
              FirewallSetup& firewall);

    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    // The program directory, ending in a separator.
    [[nodiscard]] std::wstring SoftDir();

    // True when no old local copy of the update program is left (UpdateSteps::RemoveOldCopy).
    [[nodiscard]] bool DeleteUpdateContractor();

    // The show event: for an administrator the firewall rules (COM released on every path, what
    // became of each rule kept for the run's record), then for everyone the timer armed with
    // kRunInterval.
    void FormShow();

    // The timer's tick: the run on the first tick (UpdateSteps::Run with UpdateProgramPlan; the
    // step that ends it shown with its StatusText, whatever ended it; with RunLog=on its block
    // added to the run's record, RunRecord), the close on the second.
    void TimerTimer();

    PanelControl& Panel;
    TimerControl& Timer;
    FtpClient IdFTP;

  private:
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
};

}  // namespace kestrin
