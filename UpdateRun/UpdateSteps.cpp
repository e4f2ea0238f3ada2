#include "UpdateRun/UpdateSteps.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "Platform/File/File.h"
#include "Platform/ScopeExit.h"
#include "Platform/Transfer/BoundedCopy.h"
#include "UpdateInfo/FailureNote.h"
#include "UpdateRun/RunWording.h"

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

// Keeps the error being handled as what ended `outcome`'s step; call it only inside a catch
// handler.
void KeepCurrentError(StepOutcome& outcome) {
    FailureNote note = NoteOfCurrentError(L"Unexpected error");
    outcome.Error = std::move(note.Message);
    outcome.ReplyCode = note.ReplyCode;
}

// The steps from the connection on: a run of Update.exe that fails at one of them may have left
// something under the download's or the program's name.
bool ReachesTheServer(UpdateStep step) {
    switch (step) {
        case UpdateStep::Connect:
        case UpdateStep::Folder:
        case UpdateStep::Download:
        case UpdateStep::Verify:
        case UpdateStep::Start:
            return true;
        default:
            return false;
    }
}

}  // namespace

UpdatePlan UpdateProgramPlan() {
    return UpdatePlan{
        {UpdateStep::Settings, UpdateStep::Internet, UpdateStep::Remove, UpdateStep::Connect,
         UpdateStep::Folder, UpdateStep::Download, UpdateStep::Verify, UpdateStep::Start},
        DownloadPlace::ProgramFolder,
        false,
        false};
}

UpdatePlan CheckPlan() {
    return UpdatePlan{
        {UpdateStep::Settings, UpdateStep::Internet, UpdateStep::Scratch, UpdateStep::Connect,
         UpdateStep::Folder, UpdateStep::Download, UpdateStep::Verify, UpdateStep::ProgramFolder},
        DownloadPlace::ScratchFolder,
        true,
        true};
}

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
    if (DownloadsIntoProgramFolder()) {
        return fs::path(directory_ + kDownloadFileName);
    }
    // Without its folder the download has no place: never the working folder, which a relative
    // path would name.
    return scratch_.Path().empty() ? fs::path() : scratch_.Path() / kDownloadFileName;
}

bool UpdateSteps::Has(UpdateStep step) const {
    return std::find(plan_.Steps.begin(), plan_.Steps.end(), step) != plan_.Steps.end();
}

bool UpdateSteps::DownloadsIntoProgramFolder() const noexcept {
    return plan_.Download == DownloadPlace::ProgramFolder;
}

StepOutcome UpdateSteps::Perform(UpdateStep step) {
    try {
        return PerformUnguarded(step);
    } catch (...) {
        // Whatever the error, the step fails and says so: the run's end must always be reported.
        StepOutcome failed = Outcome(step, false);
        KeepCurrentError(failed);
        return failed;
    }
}

StepOutcome UpdateSteps::PerformUnguarded(UpdateStep step) {
    switch (step) {
        case UpdateStep::Settings:
            return CheckSettings();
        case UpdateStep::Internet:
            return CheckInternet();
        case UpdateStep::Remove:
            return RemoveOldCopy();
        case UpdateStep::Scratch:
            return MakeScratchFolder();
        case UpdateStep::Connect:
            return Connect(WalkServers());
        case UpdateStep::Folder:
            return EnterFolder();
        case UpdateStep::Download:
            return Download();
        case UpdateStep::Verify:
            return Verify();
        case UpdateStep::Start:
            return Start();
        case UpdateStep::ProgramFolder:
            return InspectProgramFolder();
    }
    return Outcome(step, false);
}

StepOutcome UpdateSteps::CheckSettings() {
    StepOutcome outcome = Outcome(UpdateStep::Settings, false);
    outcome.SettingsFile = fs::path(directory_ + kSettingsFileName);
    std::error_code error;
    outcome.SettingsFileFound =
        !directory_.empty() && fs::is_regular_file(outcome.SettingsFile, error);
    outcome.SettingsProblems = SettingsProblems(settings_);
    outcome.Ok = outcome.SettingsFileFound && outcome.SettingsProblems.empty();
    // The settings line names each web folder's proxy: looked up here once, and used by the walk
    // as it is. A run whose line nobody reads leaves it to the walk, which looks up only the
    // entries it reaches.
    if (outcome.Ok && (plan_.NameProxies || RunLogOn(settings_))) {
        webProxies_ =
            ChooseWebProxies(settings_, kUpdateContractorFileName, kServerTimeout,
                             progress_ != nullptr ? progress_->Stop() : std::stop_token());
        outcome.WebProxies = webProxies_;
    }
    return outcome;
}

StepOutcome UpdateSteps::CheckInternet() {
    return Outcome(UpdateStep::Internet, system_.IsInternetConnected());
}

StepOutcome UpdateSteps::RemoveOldCopy() {
    // A download left by a run that was cut off goes first; should it stay, the next download
    // replaces it as itself or fails. One that another run holds is that run's, still under way:
    // this run stops here, before it touches anything or connects.
    const fs::path download = DownloadPath();
    if (!RemoveEntry(download) && IsHeldOpen(download)) {
        StepOutcome held = Outcome(UpdateStep::Remove, false);
        held.DownloadHeld = true;
        return held;
    }
    const fs::path program(ProgramPath());
    // What a run killed between making a temporary name and renaming it left there.
    for (const fs::path& name : {download, program, fs::path(directory_ + kPassiveMarkerFileName),
                                 fs::path(directory_ + kRememberedVersionFileName)}) {
        RemoveLeftoverSiblings(name);
    }
    StepOutcome outcome = Outcome(UpdateStep::Remove, true);
    outcome.OldCopy = EntryAt(program);
    if (outcome.OldCopy == EntryKind::Folder) {
        // No file stands there; the start fails on the folder later.
        return outcome;
    }
    // The program folder may hold a link planted at this name: it is removed as itself, and
    // nothing it points at is ever deleted.
    outcome.Ok = RemoveEntry(program);
    return outcome;
}

StepOutcome UpdateSteps::MakeScratchFolder() {
    // A folder of its own, new, that lives until the run's object goes: the check must not
    // disturb an installation that works, so its download never lands in the program folder.
    std::error_code error;
    scratch_ = ScratchFolder::Make(L"UpdateCheck-", error);
    StepOutcome outcome = Outcome(UpdateStep::Scratch, !scratch_.Path().empty());
    if (!outcome.Ok) {
        outcome.SystemError = static_cast<unsigned long>(error.value());
    }
    return outcome;
}

const ServerTry* UpdateSteps::Deciding() const noexcept {
    return walk_.Servers.empty() ? nullptr : &walk_.Servers[walk_.Last];
}

std::wstring UpdateSteps::WalkServers() {
    ConfigureUpdateServer(client_, settings_);
    const fs::path marker(directory_ + kPassiveMarkerFileName);
    rememberedPassive_ = RememberedPassive(marker);
    const fs::path target = DownloadPath();
    if (target.empty()) {
        return L"No folder for the download";
    }
    ServerWalkOptions options;
    if (progress_ != nullptr) {
        RunProgress& progress = *progress_;
        options.Stop = progress.Stop();
        // The download's own report goes on to the run's watcher; once the run is to stop, the
        // report ends the copy, which then fails as any cut transfer does (and its file goes).
        options.Progress = [&progress](std::uint64_t arrived, std::optional<std::uint64_t> total) {
            if (progress.Cancelled()) {
                throw TransferError(L"The run was stopped", 0);
            }
            progress.Arrived(arrived, total);
        };
        progress.Arrived(0, std::nullopt);
    }
    options.WebProxies = webProxies_;
    // Update.exe remembers the mode that worked; the check only reads the marker.
    walk_ = DownloadsIntoProgramFolder()
                ? FetchRememberingMode(client_, settings_, marker, kUpdateContractorFileName,
                                       target, options)
                : FetchFromServers(client_, settings_, rememberedPassive_,
                                   kUpdateContractorFileName, target, options);
    return L"";
}

StepOutcome UpdateSteps::Connect(const std::wstring& walkError) const {
    StepOutcome connect = Outcome(UpdateStep::Connect, false);
    connect.RememberedPassive = rememberedPassive_;
    if (!walkError.empty()) {
        connect.Error = walkError;
        return connect;
    }
    connect.Servers = walk_.Servers;
    const ServerTry* deciding = Deciding();
    if (deciding == nullptr) {
        connect.Connection.Error = L"ServerAddress names no server";
        return connect;
    }
    connect.Connection = deciding->Connect;
    connect.Details = deciding->Details;
    if (deciding->Stage == ServerStage::NoAddress) {
        // No connection was tried: why is the entry's own problem (a name that did not resolve,
        // a malformed setting).
        connect.Connection.Error = deciding->Error;
    }
    connect.Ok = deciding->Stage == ServerStage::FolderRefused ||
                 deciding->Stage == ServerStage::NotFetched ||
                 deciding->Stage == ServerStage::Fetched;
    return connect;
}

StepOutcome UpdateSteps::EnterFolder() const {
    StepOutcome folder = Outcome(UpdateStep::Folder, false);
    folder.Folder = UpdatesFolder(settings_);
    const ServerTry* deciding = Deciding();
    if (deciding == nullptr) {
        folder.Error = L"Not connected";
        return folder;
    }
    if (HttpDetailsOf(deciding->Details) != nullptr) {
        // A web folder is its URL: the FTP folder of the settings plays no part.
        folder.Folder = deciding->Entry;
    }
    folder.Ok =
        deciding->Stage == ServerStage::NotFetched || deciding->Stage == ServerStage::Fetched;
    if (!folder.Ok) {
        folder.Error = deciding->Error.empty() ? L"Not connected" : deciding->Error;
        folder.ReplyCode = deciding->ReplyCode;
    }
    return folder;
}

StepOutcome UpdateSteps::Download() {
    StepOutcome download = Outcome(UpdateStep::Download, false);
    download.RememberedPassive = rememberedPassive_;
    const ServerTry* deciding = Deciding();
    if (deciding == nullptr) {
        download.Error = L"Not connected";
        return download;
    }
    download.Transfer = deciding->Transfer;
    download.Details = deciding->Details;
    download.Ok = deciding->Stage == ServerStage::Fetched;
    written_ = download.Transfer.Written;
    download.Error = download.Transfer.Error;
    download.ReplyCode = download.Transfer.ReplyCode;
    download.Took = deciding->Took;
    std::error_code sizeError;
    const std::uintmax_t size = fs::file_size(DownloadPath(), sizeError);
    download.Bytes = sizeError ? 0 : size;
    return download;
}

StepOutcome UpdateSteps::Verify() {
    StepOutcome verify = Outcome(UpdateStep::Verify, false);
    // Read here, for the check too, which never writes it.
    floor_ = VersionFloor{ReadRememberedVersion(fs::path(directory_ + kRememberedVersionFileName)),
                          settings_.UpdateMinimumVersion};
    verify.Floor = floor_;
    const ProgramStart program{DownloadPath(),
                               ProgramPath(),
                               directory_ + kUserFolderName,
                               settings_.UpdatePublisher,
                               settings_.UpdatePublisherKey,
                               written_,
                               floor_};
    // The file verified must be the file started: with a start to come, both happen in one hold.
    report_ =
        Has(UpdateStep::Start) ? system_.RunSignedProgram(program) : system_.VerifyProgram(program);
    verify.Opened = report_.Failure != StartFailure::CannotOpen;
    verify.Signature = report_.Signature;
    verify.Verdict = report_.Verdict;
    verify.Version = report_.Version;
    verify.VersionJudged = report_.VersionJudged;
    verify.Ok = verify.Opened && report_.Failure != StartFailure::SignerRefused &&
                report_.Failure != StartFailure::VersionRefused;
    if (!verify.Ok) {
        verify.Failure = report_.Failure;
        verify.SystemError = report_.SystemError;
    }
    return verify;
}

StepOutcome UpdateSteps::Start() {
    // The start itself happened within the verification's hold; this reports how far it got.
    StepOutcome start = Outcome(UpdateStep::Start, report_.Failure == StartFailure::None);
    start.Failure = report_.Failure;
    start.SystemError = report_.SystemError;
    // Only a file that was verified, judged and started raises the floor: the verdict is taken
    // again here from what the start reported, never from the download's name.
    if (start.Ok && DownloadsIntoProgramFolder() &&
        report_.Version.State == VersionResourceState::Found &&
        JudgeProgramVersion(report_.Version, floor_).Raises) {
        start.Version = report_.Version;
        start.VersionRemembered = RememberVersion(fs::path(directory_ + kRememberedVersionFileName),
                                                  report_.Version.Version);
    }
    return start;
}

StepOutcome UpdateSteps::InspectProgramFolder() {
    StepOutcome outcome = Outcome(UpdateStep::ProgramFolder, false);
    outcome.FolderFacts = system_.InspectProgramFolder(directory_);
    // The folder is ready when its description finds no problem: one judgement for both.
    outcome.Ok = DescribeProgramFolder(outcome.FolderFacts).Ok;
    return outcome;
}

void UpdateSteps::Disconnect() noexcept {
    try {
        DisconnectUpdateServer(client_);
    } catch (...) {
        // An error while ending the session changes nothing of the result.
    }
}

void UpdateSteps::RemoveUnverified() noexcept {
    (void)RemoveEntry(DownloadPath());
    (void)RemoveEntry(fs::path(ProgramPath()));
}

bool UpdateSteps::Run(const Observer& observe) {
    // Nobody shows this run's progress, and nobody stops it.
    class Unwatched final : public RunProgress {
      public:
        void Arrived(std::uint64_t, std::optional<std::uint64_t>) override {}
        [[nodiscard]] std::stop_token Stop() const noexcept override { return {}; }
    } unwatched;
    return Run(observe, unwatched);
}

bool UpdateSteps::Run(const Observer& observe, RunProgress& progress) {
    progress_ = &progress;
    const ScopeExit unwatched([this]() noexcept { progress_ = nullptr; });
    // A session still open when a step fails ends with the run.
    const ScopeExit disconnect([this]() noexcept { Disconnect(); });
    bool reachedTheServer = false;
    for (const UpdateStep step : plan_.Steps) {
        // Start only reports on a start that the verification's hold already made: past that,
        // the run is over whatever is asked.
        if (step != UpdateStep::Start && progress.Cancelled()) {
            if (DownloadsIntoProgramFolder() && reachedTheServer) {
                RemoveUnverified();
            }
            return false;
        }
        reachedTheServer = reachedTheServer || ReachesTheServer(step);
        const StepOutcome outcome = Perform(step);
        observe(outcome);
        if (step == UpdateStep::Download) {
            // The session is done with once the file is here; the server need not wait for the
            // verification.
            Disconnect();
        }
        if (outcome.Ok || (step == UpdateStep::Settings && !plan_.StopOnSettingsProblems)) {
            continue;
        }
        if (DownloadsIntoProgramFolder() && ReachesTheServer(step)) {
            // What stands under the program's name or the download's now was cut short, refused
            // by the check or never started: it goes, so that it is never mistaken for a verified
            // copy. (After a failed connection nothing was fetched and this finds nothing; it is
            // done all the same, so that every failure from the connection on ends alike.)
            RemoveUnverified();
        }
        return false;
    }
    return true;
}

}  // namespace kestrin
