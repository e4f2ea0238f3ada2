#include "Main/MainForm.h"

#include <exception>
#include <filesystem>
#include <utility>

#include "Platform/File/File.h"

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

// The results of InitializeCom that entered the apartment, and so must be balanced by
// UninitializeCom: S_OK, and S_FALSE when it was entered already.
constexpr long kComEntered = 0;
constexpr long kComEnteredAgain = 1;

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
      settings_(LoadSettingsBeside(system.ProgramDirectory())),
      localCopy_(system.ProgramDirectory() + kUpdateContractorFileName) {}

std::wstring TMainForm::SoftDir() {
    return system_.ProgramDirectory();
}

bool TMainForm::DeleteUpdateContractor() {
    if (EntryAt(localCopy_) == EntryKind::Folder) {
        // No file stands there; the fetch fails on the folder later.
        return true;
    }
    // The program folder may hold a link planted at this name: it is removed as itself, and
    // nothing it points at is ever deleted.
    return RemoveEntry(localCopy_);
}

UpdateResult TMainForm::DownloadUpdateContractor() {
    UpdateResult result = kNoSession;
    ConfigureUpdateServer(IdFTP, settings_);
    try {
        if (!ConnectUpdateServer(IdFTP, fs::path(SoftDir() + kPassiveMarkerFileName))) {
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
            IdFTP.Get(kUpdateContractorFileName, localCopy_, true, false);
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
    return system_.RunSignedProgram(localCopy_.wstring(), SoftDir() + kUserFolderName,
                                    settings_.UpdatePublisher, settings_.UpdatePublisherKey);
}

void TMainForm::FormShow() {
    if (firewall_.IsUserAnAdmin() != 0) {
        // The firewall work goes on either way (its own errors report a missing apartment), but
        // only an apartment that was entered is left again: leaving one that a failed call never
        // entered would unbalance the thread's COM.
        const long comResult = firewall_.InitializeCom();
        const bool comEntered = comResult == kComEntered || comResult == kComEnteredAgain;
        const ScopeExit uninitialize([this, comEntered]() noexcept {
            if (comEntered) {
                firewall_.UninitializeCom();
            }
        });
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
    const UpdateResult result = DownloadUpdateContractor();
    if (result == kFetched && RunUpdateContractor()) {
        form_.Close();
        return;
    }
    // What stands under the update program's name now was cut short, refused by the check or
    // never fetched: it goes, so that it is never mistaken for a verified copy. (After a failed
    // connection nothing was fetched and this finds nothing; it is done all the same, so that
    // every failure from the download on ends alike.)
    (void)RemoveEntry(localCopy_);
    switch (result) {
        case kNoSession:
            ShowFailure(kCannotConnectText);
            return;
        case kFetchFailed:
            ShowFailure(kMissingText);
            return;
        case kFetched:
            ShowFailure(kCannotRunText);
            return;
    }
}

void TMainForm::ShowFailure(const std::wstring& text) {
    Panel.SetCaption(text);
    Panel.SetFontColor(kRed);
    Timer.SetEnabled(true);
}

}  // namespace kestrin
