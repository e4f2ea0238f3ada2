#pragma once

#include <filesystem>
#include <string>

#include "Main/FirewallSetup.h"
#include "Platform/Ftp/FtpClient.h"
#include "Platform/Os/SystemServices.h"
#include "Platform/Ui/Controls.h"
#include "UpdateInfo/UpdateInfo.h"

namespace kestrin {

// The working directory of the started update program, in the program directory.
inline constexpr wchar_t kUserFolderName[] = L"User";

// The timer's interval is the run's only state: kRunInterval until the run has happened,
// kCloseInterval from the first tick on, so a tick that finds kCloseInterval closes the window.
inline constexpr unsigned kRunInterval = 500;
inline constexpr unsigned kCloseInterval = 5000;

// The status texts of the run's failures.
inline constexpr wchar_t kNoInternetText[] = L"No Internet.";
inline constexpr wchar_t kAlreadyRunningText[] = L"Update program is already running.";
inline constexpr wchar_t kCannotConnectText[] = L"Can not connect to Kestrin website.";
inline constexpr wchar_t kMissingText[] =
    L"The latest update program is missing on Kestrin website.";
inline constexpr wchar_t kCannotRunText[] = L"Can not run the downloaded update program.";

// The initial caption of the status panel.
inline constexpr wchar_t kDownloadingText[] = L"Downloading the latest update program ...";

// The integer result of DownloadUpdateContractor.
enum UpdateResult : int {
    kFetched = 0,
    kNoSession = 1,
    kFetchFailed = 2,
};

// The main window's logic: the show event, the timer's tick that runs the update once, and the
// steps of that run. The window itself (Panel, Timer, the form) and the OS services come in by
// reference and must outlive this object; the FTP client IdFTP is its own. Everything runs on
// the one user-interface thread.
class TMainForm {
  public:
    // Reads the settings from Update.ini in the program directory (missing file or keys give
    // empty settings, so the run fails in the step that needs them).
    TMainForm(FormControl& form, PanelControl& panel, TimerControl& timer, SystemServices& system,
              FirewallSetup& firewall);

    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    // The program directory, ending in a separator.
    [[nodiscard]] std::wstring SoftDir();

    // True when no old local copy of the update program is left: none was there, or it was
    // deleted. Whatever stands at the local copy's path is removed as itself: a link goes, never
    // what it points at. A folder of that name is no copy and stays (true).
    [[nodiscard]] bool DeleteUpdateContractor();

    // Fetches the update program into the local copy. Never raises.
    [[nodiscard]] UpdateResult DownloadUpdateContractor();

    // Starts the local copy with the working directory User, when it carries a valid signature of
    // the setting UpdatePublisher. True when it was verified and started. Never raises.
    [[nodiscard]] bool RunUpdateContractor();

    // The show event: for an administrator the firewall rules (COM released on every path), then
    // for everyone the timer armed with kRunInterval.
    void FormShow();

    // The timer's tick: the run on the first tick, the close on the second. A run that fails at
    // the download or after it removes the local copy, so no unverified file is left under the
    // update program's name.
    void TimerTimer();

    PanelControl& Panel;
    TimerControl& Timer;
    FtpClient IdFTP;

  private:
    // Shows a failure: `text` in red, and the timer started towards the close.
    void ShowFailure(const std::wstring& text);

    FormControl& form_;
    SystemServices& system_;
    FirewallSetup& firewall_;
    Settings settings_;
    // SoftDir followed by the update program's name.
    std::filesystem::path localCopy_;
};

}  // namespace kestrin
