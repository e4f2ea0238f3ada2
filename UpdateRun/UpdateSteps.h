#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/File/ScratchFolder.h"
#include "Platform/Ftp/FtpClient.h"
#include "Platform/Os/Signer.h"
#include "ProgramFolder/ProgramFiles.h"
#include "UpdateInfo/ServerWalk.h"
#include "UpdateInfo/ServerSession.h"
#include "UpdateRun/RunProgress.h"
#include "UpdateRun/SystemServices.h"

namespace kestrin {

// The steps of an update. A plan runs some of them, in its own order (UpdatePlan).
enum class UpdateStep {
    Settings,
    Internet,
    Remove,
    Scratch,
    Connect,
    Folder,
    Download,
    Verify,
    Start,
    ProgramFolder,
};

// What one step found: whether it was ok and the details a deployer needs. Only the fields of its
// own step are filled in. Nothing here holds the password.
struct StepOutcome {
    UpdateStep Step = UpdateStep::Settings;
    bool Ok = false;

    // Settings: the file read, whether it was there, and what is wrong with what it holds.
    std::filesystem::path SettingsFile{};
    bool SettingsFileFound = false;
    std::vector<std::wstring> SettingsProblems{};
    // Settings, when the plan names the proxies (UpdatePlan::NameProxies, or RunLog on) and the
    // settings have no problem: the proxy in force for each web folder of ServerAddress.
    std::vector<WebFolderProxy> WebProxies{};

    // Connect: what the attempts at the deciding address of the walk over the servers found (see
    // UpdateSteps::WalkServers), and every address of ServerAddress tried, in order. Connect and
    // Download: the mode that the marker file remembered before the run, and the protocol's own
    // details of the deciding address's try.
    SourceLogin Connection{};
    std::vector<ServerTry> Servers{};
    bool RememberedPassive = true;
    SourceDetails Details{};

    // Remove: another run holds the download open (it is still downloading), which stopped the
    // step before anything was removed.
    bool DownloadHeld = false;

    // Folder and Download, and any step that an error ended: what failed and the server's reply
    // code (0 when none).
    std::wstring Error{};
    int ReplyCode = 0;
    // Folder: the folder entered.
    std::wstring Folder{};
    // Download: the size of the file that arrived, how long the transfer took, and what the
    // deciding address's download found (its details, such as the mode that carried it, in
    // Details).
    std::uint64_t Bytes = 0;
    std::chrono::milliseconds Took{};
    SourceFetch Transfer{};

    // Verify: whether the file could be held, what its signature says and the signer rule's
    // verdict. Start: how far the start got. Verify, Start and Scratch: the system's error code.
    bool Opened = false;
    SignatureInfo Signature{};
    SignerVerdict Verdict{};
    StartFailure Failure = StartFailure::None;
    unsigned long SystemError = 0;
    // Verify: what the accepted file's version was judged against, its version resource and the
    // verdict (once the signer was accepted). Start: whether the started version is now the one
    // remembered.
    VersionFloor Floor{};
    VersionResourceInfo Version{};
    VersionVerdict VersionJudged{};
    bool VersionRemembered = false;

    // ProgramFolder: what the program folder offers a run of Update.exe.
    ProgramFolderFacts FolderFacts{};

    // Remove: what stood under the program's name before the step (None, File, Link; Folder, which
    // no removal touches).
    EntryKind OldCopy = EntryKind::None;
};

// Where a plan's download lands.
enum class DownloadPlace {
    // Beside the program, as kDownloadFileName: the program folder is the run's to change. The
    // remembered mode is written, and a run that fails from the connection on removes what it
    // fetched.
    ProgramFolder,
    // In the folder that the Scratch step made: nothing in the program folder is changed.
    ScratchFolder,
};

// What a run does: its steps in their order, and where the download lands. The run stops at the
// first step that fails, but for a settings step that finds problems when the plan goes on from
// those. A plan with Start puts the verified file in place and starts it in one hold
// (SystemServices::RunSignedProgram); without, Verify only verifies.
struct UpdatePlan {
    std::vector<UpdateStep> Steps;
    DownloadPlace Download = DownloadPlace::ProgramFolder;
    // Update.exe goes on with what it has (a missing value fails in the step that needs it); the
    // check stops there.
    bool StopOnSettingsProblems = false;
    // The settings step looks up the proxy of each web folder for its line (the check's always,
    // Update.exe's when RunLog is on), and the walk uses what it found.
    bool NameProxies = false;
};

// Update.exe's run: Settings, Internet, Remove, Connect, Folder, Download, Verify, Start; the
// download beside the program; settings problems do not stop it.
[[nodiscard]] UpdatePlan UpdateProgramPlan();

// The deployers' check, which changes nothing in the program folder: Settings (its problems stop
// it), Internet, Scratch, Connect, Folder, Download (into the scratch folder), Verify,
// ProgramFolder.
[[nodiscard]] UpdatePlan CheckPlan();

// The update's steps, once, for both programs. Each step reports an outcome; what it means to
// people is the wording's (RunWording: TMainForm's five texts, UpdateCheck's lines). The client
// and the services must outlive this object. Runs on the caller's thread; a step never raises: an
// error of any kind that ends a step is its failure, with the error's note (NoteOfCurrentError)
// in Error. Raises only what an observer raises, or std::bad_alloc when even a failure cannot be
// noted.
class UpdateSteps {
  public:
    using Observer = std::function<void(const StepOutcome&)>;

    // Reads the settings from Update.ini in `programDirectory` (ending in a separator); a missing
    // or unreadable file gives empty settings.
    UpdateSteps(std::wstring programDirectory, SystemServices& system, FtpClient& client,
                UpdatePlan plan);

    [[nodiscard]] const Settings& CurrentSettings() const noexcept { return settings_; }
    // Makes the run use `entry` (one entry of ServerAddress) as the whole of ServerAddress: the
    // check of each entry on its own. Call before Run.
    void UseServerAddress(std::wstring entry) { settings_.ServerAddress = std::move(entry); }
    [[nodiscard]] const std::wstring& ProgramDirectory() const noexcept { return directory_; }
    // SoftDir + UpdateContractor.exe.
    [[nodiscard]] std::wstring ProgramPath() const;
    // Where the download lands: beside the program, or in the scratch folder; empty while a plan
    // that downloads into a scratch folder has none.
    [[nodiscard]] std::filesystem::path DownloadPath() const;

    // Removes the old copy and a download left by a run that was cut off, each as itself (a link
    // goes, never what it points at; a read-only file goes too). Ok when no old copy is left; a
    // folder of that name is no copy. A download that another run holds open (IsHeldOpen) is that
    // run's, still under way: the step fails there and changes nothing. A leftover download that
    // cannot be removed for any other reason does not count: the download replaces it or fails.
    // The temporary names that an earlier run left beside the download, the program and the
    // marker go as well (RemoveLeftoverSiblings).
    [[nodiscard]] StepOutcome RemoveOldCopy();

    // Runs the plan's steps in their order up to the first that fails (see UpdatePlan), handing
    // each outcome to `observe`. When the download lands in the program folder, a run that fails
    // from the connection on removes the download and whatever stands under the program's name,
    // so that nothing unverified is left under a runnable name. True when every step was ok.
    bool Run(const Observer& observe);
    // Run, telling `progress` how far the download has come. Once `progress` asks to stop, no
    // further step starts (but for the report of a start that already happened), the walk and
    // the download end early, and the run ends false, having removed, as after a failure from the
    // connection on, whatever stands under the download's or the program's name; a run stopped
    // before the connection changes nothing. `progress` must outlive the call.
    bool Run(const Observer& observe, RunProgress& progress);

  private:
    // `step` itself, whatever it raises (see the class).
    [[nodiscard]] StepOutcome Perform(UpdateStep step);
    [[nodiscard]] StepOutcome PerformUnguarded(UpdateStep step);
    [[nodiscard]] bool Has(UpdateStep step) const;
    [[nodiscard]] bool DownloadsIntoProgramFolder() const noexcept;

    [[nodiscard]] StepOutcome CheckSettings();
    [[nodiscard]] StepOutcome CheckInternet();
    [[nodiscard]] StepOutcome MakeScratchFolder();
    // Walks the servers of ServerAddress from the remembered mode, once, as the Connect step
    // begins (FetchFromServers: at each address the login, the updates folder and the download,
    // once more in the other mode when the data connection cannot be made, then QUIT; on to the
    // next address at any failure); when the download lands in the program folder, remembers the
    // mode of each login and then the mode that carried the download (FetchRememberingMode).
    // Empty when the walk was made; else why none could be (no place for the download).
    [[nodiscard]] std::wstring WalkServers();
    // Connect, Folder and Download report on the walk: how far its deciding address got (the one
    // that carried the file, else the last one tried). Each fails as that address failed: Connect
    // when it gave no login (or no address at all), Folder when it refused the updates folder,
    // Download when the file did not arrive whole.
    [[nodiscard]] StepOutcome Connect(const std::wstring& walkError) const;
    [[nodiscard]] StepOutcome EnterFolder() const;
    [[nodiscard]] StepOutcome Download();
    // The address whose outcome the run reports: the one that carried the file, else the last
    // one tried; null before the walk or when ServerAddress gave nothing to try.
    [[nodiscard]] const ServerTry* Deciding() const noexcept;
    [[nodiscard]] StepOutcome Verify();
    // Reports how far the start got and, after a start whose version raises the floor, remembers
    // that version beside the program (only when the program folder is the run's to change).
    [[nodiscard]] StepOutcome Start();
    [[nodiscard]] StepOutcome InspectProgramFolder();
    // Ends the session, if any; an error while ending it changes nothing.
    void Disconnect() noexcept;
    // Removes whatever stands under the download's and the program's names (see Run).
    void RemoveUnverified() noexcept;

    std::wstring directory_;
    SystemServices& system_;
    FtpClient& client_;
    UpdatePlan plan_;
    Settings settings_;
    // The identity of the file that the download wrote, for the check of what is verified.
    std::optional<FileFacts> written_;
    ScratchFolder scratch_;
    // What the steps hand on: the marker's mode before the run, and the verified start's report.
    bool rememberedPassive_ = true;
    // Told of the download while Run lasts; null outside it.
    RunProgress* progress_ = nullptr;
    ServerWalkOutcome walk_{};
    // The web folders' proxies that the settings step looked up; empty when it did not.
    std::vector<WebFolderProxy> webProxies_;
    StartReport report_{};
    VersionFloor floor_{};
};

}  // namespace kestrin
