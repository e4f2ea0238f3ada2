#include "Main/UpdateSteps.h"

#include <exception>
#include <system_error>
#include <utility>

#include "Platform/File/File.h"
#include "Platform/Ftp/FtpError.h"
#include "Platform/ScopeExit.h"
#include "UpdateInfo/ProgramFiles.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

Settings LoadSettingsBeside(const std::wstring& directory) {
    try {
        return LoadSettings(fs::path(directory + kSettingsFileName));
    } catch (const std::exception&) {
        // Unreadable settings read as empty ones: the run then fails in the step that needs them.
        return Settings{};
    }
}

StepOutcome Outcome(UpdateStep step, bool ok) {
    StepOutcome outcome;
    outcome.Step = step;
    outcome.Ok = ok;
    return outcome;
}

// Keeps what failed in `outcome`: the client's message (which never holds the password) and the
// server's reply code.
void KeepError(StepOutcome& outcome, const std::exception& error) {
    if (const auto* ftp = dynamic_cast<const FtpError*>(&error)) {
        outcome.Error = ftp->Message();
        outcome.ReplyCode = ftp->ReplyCode();
    } else if (const auto* ours = dynamic_cast<const Exception*>(&error)) {
        outcome.Error = ours->Message();
    } else {
        outcome.Error = L"unexpected error";
    }
}

}  // namespace

UpdateSteps::UpdateSteps(std::wstring programDirectory, SystemServices& system, FtpClient& client,
                         UpdatePlan plan)
    : directory_(std::move(programDirectory)),
      system_(system),
      client_(client),
      plan_(std::move(plan)),
      settings_(LoadSettingsBeside(directory_)) {}

std::wstring UpdateSteps::ProgramPath() const {
    return directory_ + kUpdateContractorFileName;
}

fs::path UpdateSteps::DownloadPath() const {
    if (plan_.ChangesProgramFolder) {
        return fs::path(directory_ + kDownloadFileName);
    }
    return plan_.DownloadFolder / kDownloadFileName;
}

StepOutcome UpdateSteps::CheckSettings() const {
    StepOutcome outcome = Outcome(UpdateStep::Settings, false);
    outcome.SettingsFile = fs::path(directory_ + kSettingsFileName);
    std::error_code error;
    outcome.SettingsFileFound =
        !directory_.empty() && fs::is_regular_file(outcome.SettingsFile, error);
    outcome.SettingsProblems = SettingsProblems(settings_);
    outcome.Ok = outcome.SettingsFileFound && outcome.SettingsProblems.empty();
    return outcome;
}

StepOutcome UpdateSteps::CheckInternet() {
    return Outcome(UpdateStep::Internet, system_.IsInternetConnected());
}

StepOutcome UpdateSteps::RemoveOldCopy() {
    // A download left by a run that was cut off goes first; should it stay, the next download
    // replaces it as itself or fails.
    (void)RemoveEntry(DownloadPath());
    const fs::path program(ProgramPath());
    // What a run killed between making a temporary name and renaming it left there.
    for (const fs::path& name :
         {DownloadPath(), program, fs::path(directory_ + kPassiveMarkerFileName)}) {
        RemoveLeftoverSiblings(name);
    }
    if (EntryAt(program) == EntryKind::Folder) {
        // No file stands there; the start fails on the folder later.
        return Outcome(UpdateStep::Remove, true);
    }
    // The program folder may hold a link planted at this name: it is removed as itself, and
    // nothing it points at is ever deleted.
    return Outcome(UpdateStep::Remove, RemoveEntry(program));
}

UpdateResult UpdateSteps::Fetch(const Observer& observe) {
    UpdateResult result = kNoSession;
    ConfigureUpdateServer(client_, settings_);
    StepOutcome connect = Outcome(UpdateStep::Connect, false);
    const fs::path marker(directory_ + kPassiveMarkerFileName);
    connect.RememberedPassive = RememberedPassive(marker);
    if (plan_.ChangesProgramFolder) {
        // Update.exe remembers the mode that worked; the check only reads the marker.
        connect.Connection = ConnectRemembering(client_, marker);
    } else {
        connect.Connection = ConnectWithFallback(client_, connect.RememberedPassive);
    }
    connect.Ok = connect.Connection.Connected;
    observe(connect);
    if (!connect.Ok) {
        return result;
    }
    const ScopeExit disconnect([this]() noexcept {
        try {
            DisconnectUpdateServer(client_);
        } catch (const std::exception&) {
            // An error while ending the session changes nothing of the result.
        }
    });

    StepOutcome folder = Outcome(UpdateStep::Folder, false);
    folder.Folder = UpdatesFolder(settings_);
    try {
        client_.ChangeDir(folder.Folder);
        folder.Ok = true;
    } catch (const std::exception& error) {
        KeepError(folder, error);
    }
    observe(folder);
    if (!folder.Ok) {
        return result;
    }

    StepOutcome download = Outcome(UpdateStep::Download, false);
    download.RememberedPassive = connect.RememberedPassive;
    const auto started = std::chrono::steady_clock::now();
    // Update.exe remembers the mode that carried the file; the check only reads the marker.
    download.Transfer =
        plan_.ChangesProgramFolder
            ? GetRememberingMode(client_, folder.Folder, kUpdateContractorFileName, DownloadPath(),
                                 marker)
            : GetWithModeSwitch(client_, folder.Folder, kUpdateContractorFileName, DownloadPath());
    download.Ok = download.Transfer.Fetched;
    written_ = download.Transfer.Written;
    download.Error = download.Transfer.Error;
    download.ReplyCode = download.Transfer.ReplyCode;
    result = download.Ok ? kFetched : kFetchFailed;
    download.Took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::error_code sizeError;
    const std::uintmax_t size = fs::file_size(DownloadPath(), sizeError);
    download.Bytes = sizeError ? 0 : size;
    observe(download);
    return result;
}

bool UpdateSteps::VerifyAndStart(const Observer& observe) {
    StepOutcome verify = Outcome(UpdateStep::Verify, false);
    const ProgramStart program{DownloadPath(),
                               ProgramPath(),
                               directory_ + kUserFolderName,
                               settings_.UpdatePublisher,
                               settings_.UpdatePublisherKey,
                               written_};
    const StartReport report = plan_.ChangesProgramFolder ? system_.RunSignedProgram(program)
                                                          : system_.VerifyProgram(program);
    verify.Opened = report.Failure != StartFailure::CannotOpen;
    verify.Signature = report.Signature;
    verify.Verdict = report.Verdict;
    verify.Ok = verify.Opened && report.Failure != StartFailure::SignerRefused;
    if (!verify.Ok) {
        verify.Failure = report.Failure;
        verify.SystemError = report.SystemError;
    }
    observe(verify);
    if (!verify.Ok || !plan_.ChangesProgramFolder) {
        return verify.Ok;
    }
    StepOutcome start = Outcome(UpdateStep::Start, report.Failure == StartFailure::None);
    start.Failure = report.Failure;
    start.SystemError = report.SystemError;
    observe(start);
    return start.Ok;
}

bool UpdateSteps::Run(const Observer& observe) {
    const StepOutcome settings = CheckSettings();
    observe(settings);
    if (!settings.Ok && plan_.StopOnSettingsProblems) {
        return false;
    }
    const StepOutcome internet = CheckInternet();
    observe(internet);
    if (!internet.Ok) {
        return false;
    }
    if (plan_.ChangesProgramFolder) {
        const StepOutcome remove = RemoveOldCopy();
        observe(remove);
        if (!remove.Ok) {
            return false;
        }
    }
    if (Fetch(observe) == kFetched && VerifyAndStart(observe)) {
        return true;
    }
    if (plan_.ChangesProgramFolder) {
        // What stands under the program's name or the download's now was cut short, refused by
        // the check or never started: it goes, so that it is never mistaken for a verified copy.
        // (After a failed connection nothing was fetched and this finds nothing; it is done all
        // the same, so that every failure from the connection on ends alike.)
        (void)RemoveEntry(DownloadPath());
        (void)RemoveEntry(fs::path(ProgramPath()));
    }
    return false;
}

}  // namespace kestrin
