#include "Main/MainForm.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

namespace kestrin {

namespace {

namespace fs = std::filesystem;

// Runs a clean-up when the scope ends, however it ends. The clean-up must not raise.
template <typename F>
class ScopeExit {
  public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() { f_(); }

  private:
    F f_;
};

Settings LoadSettingsBeside(const std::wstring& directory) {
    try {
        return LoadSettings(fs::path(directory + kSettingsFileName));
    } catch (const std::exception&) {
        // Unreadable settings read as empty ones: the run then fails in the step that needs them.
        return Settings{};
    }
}

}  // namespace

TMainForm::TMainForm(FormControl& form, PanelControl& panel, TimerControl& timer,
                     SystemServices& system, FirewallSetup& firewall)
    : Panel(panel),
      Timer(timer),
      form_(form),
      system_(system),
      firewall_(firewall),
      settings_(LoadSettingsBeside(system.ProgramDirectory())) {}

std::wstring TMainForm::SoftDir() {
    return system_.ProgramDirectory();
}

bool TMainForm::DeleteUpdateContractor() {
    const fs::path localCopy(SoftDir() + kUpdateContractorFileName);
    std::error_code error;
    // Follows a symbolic link to its target, as the file test of the platform does; a folder of
    // that name is no file.
    if (!fs::is_regular_file(localCopy, error)) {
        return true;
    }
    return fs::remove(localCopy, error) && !error;
}

UpdateResult TMainForm::DownloadUpdateContractor() {
    UpdateResult result = kNoSession;
    const std::wstring directory = SoftDir();
    const fs::path localCopy(directory + kUpdateContractorFileName);
    ConfigureUpdateServer(IdFTP, settings_);
    try {
        if (!ConnectUpdateServer(IdFTP, fs::path(directory + kPassiveMarkerFileName))) {
            return result;
        }
        const ScopeExit disconnect([this]() noexcept {
            try {
                DisconnectUpdateServer(IdFTP);
            } catch (const std::exception&) {
                // An error while ending the session changes nothing of the result.
            }
        });
        IdFTP.ChangeDir(UpdatesFolder(settings_));
        try {
            IdFTP.Get(kUpdateContractorFileName, localCopy, true, false);
            result = kFetched;
        } catch (const std::exception&) {
            result = kFetchFailed;
        }
    } catch (const std::exception&) {
        // No session, or the updates folder refused: the result is what it was.
    }
    return result;
}

bool TMainForm::RunUpdateContractor() {
    const std::wstring directory = SoftDir();
    return system_.RunSignedProgram(directory + kUpdateContractorFileName,
                                    directory + kUserFolderName, settings_.UpdatePublisher);
}

void TMainForm::FormShow() {
    if (firewall_.IsUserAnAdmin() != 0) {
        (void)firewall_.InitializeCom();
        const ScopeExit uninitialize([this]() noexcept { firewall_.UninitializeCom(); });
        try {
            firewall_.AllowProgramsThroughFirewall(SoftDir(), form_);
        } catch (const std::exception&) {
            // The firewall work reports its own failures; anything else it lets through must not
            // keep the timer from being armed, or the window would never close.
        }
    }
    Timer.SetInterval(kRunInterval);
    Timer.SetEnabled(true);
}

void TMainForm::TimerTimer() {
    Timer.SetEnabled(false);
    if (Timer.Interval() == kCloseInterval) {
        form_.Close();
        return;
    }
    Timer.SetInterval(kCloseInterval);
    if (!system_.IsInternetConnected()) {
        ShowFailure(kNoInternetText);
        return;
    }
    if (!DeleteUpdateContractor()) {
        ShowFailure(kAlreadyRunningText);
        return;
    }
    switch (DownloadUpdateContractor()) {
        case kNoSession:
            ShowFailure(kCannotConnectText);
            return;
        case kFetchFailed:
            ShowFailure(kMissingText);
            return;
        case kFetched:
            break;
    }
    if (RunUpdateContractor()) {
        form_.Close();
        return;
    }
    ShowFailure(kCannotRunText);
}

void TMainForm::ShowFailure(const std::wstring& text) {
    Panel.SetCaption(text);
    Panel.SetFontColor(kRed);
    Timer.SetEnabled(true);
}

}  // namespace kestrin
