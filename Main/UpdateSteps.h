#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Main/SystemServices.h"
#include "Platform/Ftp/FtpClient.h"
#include "Platform/Os/Signer.h"
#include "UpdateInfo/UpdateInfo.h"

namespace kestrin {

// The integer result of the download (DownloadUpdateContractor).
enum UpdateResult : int {
    kFetched = 0,
    kNoSession = 1,
    kFetchFailed = 2,
};

// The steps of an update, in the order in which they run.
enum class UpdateStep { Settings, Internet, Remove, Connect, Folder, Download, Verify, Start };

// What one step found: whether it was ok and the details a deployer needs. Only the fields of its
// own step are filled in. Nothing here holds the password.
struct StepOutcome {
    UpdateStep Step = UpdateStep::Settings;
    bool Ok = false;

    // Settings: the file read, whether it was there, and what is wrong with what it holds.
    std::filesystem::path SettingsFile{};
    bool SettingsFileFound = false;
    std::vector<std::wstring> SettingsProblems{};

    // Connect: what the attempts found. Connect and Download: the mode that the marker file
    // remembered before the run.
    ConnectOutcome Connection{};
    bool RememberedPassive = true;

    // Folder and Download: what failed and the server's reply code (0 when none).
    std::wstring Error{};
    int ReplyCode = 0;
    // Folder: the folder entered.
    std::wstring Folder{};
    // Download: the size of the file that arrived, how long the transfer took, and the mode that
    // carried it (or was tried last) with what made the first mode give way.
    std::uint64_t Bytes = 0;
    std::chrono::milliseconds Took{};
    TransferOutcome Transfer{};

    // Verify: whether the file could be held, what its signature says and the signer rule's
    // verdict. Start: how far the start got.
    bool Opened = false;
    SignatureInfo Signature{};
    SignerVerdict Verdict{};
    StartFailure Failure = StartFailure::None;
    unsigned long SystemError = 0;
};

// What differs between the run of Update.exe and the deployers' check.
struct UpdatePlan {
    // Update.exe: the program folder is its own to change: the old copy is removed first, the
    // remembered mode is written, the download lands beside the program and is started, and a run
    // that fails from the connection on removes what it fetched. The check changes nothing there:
    // it downloads into a folder of its own and verifies without starting.
    bool ChangesProgramFolder = true;
    // Where the download goes when the program folder is not changed.
    std::filesystem::path DownloadFolder{};
    // Whether a settings step that finds problems stops the run. Update.exe goes on with what it
    // has (a missing value fails in the step that needs it); the check stops there.
    bool StopOnSettingsProblems = false;
};

// The update's steps, once, for both programs: settings, Internet, removal of the old copy,
// connection with the remembered mode, updates folder, download, verification, start. Each step
// reports an outcome; what it means to the user is the caller's (TMainForm's five texts,
// UpdateCheck's report lines). The client and the services must outlive this object. Runs on
// the caller's thread; never raises but for std::bad_alloc and what an observer raises.
class UpdateSteps {
  public:
    using Observer = std::function<void(const StepOutcome&)>;

    // Reads the settings from Update.ini in `programDirectory` (ending in a separator); a missing
    // or unreadable file gives empty settings.
    UpdateSteps(std::wstring programDirectory, SystemServices& system, FtpClient& client,
                UpdatePlan plan);

    [[nodiscard]] const Settings& CurrentSettings() const noexcept { return settings_; }
    [[nodiscard]] const std::wstring& ProgramDirectory() const noexcept { return directory_; }
    // SoftDir + UpdateContractor.exe.
    [[nodiscard]] std::wstring ProgramPath() const;
    // Where the download lands: beside the program, or in the plan's folder.
    [[nodiscard]] std::filesystem::path DownloadPath() const;

    // The steps one by one, in the order of Run.
    [[nodiscard]] StepOutcome CheckSettings() const;
    [[nodiscard]] StepOutcome CheckInternet();
    // Removes the old copy and a download left by a run that was cut off, each as itself (a link
    // goes, never what it points at; a read-only file goes too). Ok when no old copy is left; a
    // folder of that name is no copy. A leftover download that cannot be removed does not count:
    // the download replaces it or fails. The temporary names that an earlier run left beside the
    // download, the program and the marker go as well (RemoveLeftoverSiblings).
    [[nodiscard]] StepOutcome RemoveOldCopy();
    // Configures the client, connects with the remembered mode, enters the updates folder,
    // downloads (once more in the other mode when the data connection cannot be made) and
    // disconnects; when the plan changes the program folder, remembers the mode that logged in
    // and then the mode that carried the download. Hands `observe` the outcomes of Connect, Folder
    // and Download as far as they got, and returns the download's UpdateResult.
    UpdateResult Fetch(const Observer& observe);
    // Verifies the download and, when the plan changes the program folder, puts it in place and
    // starts it (SystemServices::RunSignedProgram); hands `observe` the Verify outcome and, after a
    // good one, the Start outcome. True when the last step reported was ok.
    bool VerifyAndStart(const Observer& observe);

    // Runs the steps in their order up to the first that fails, handing each outcome to
    // `observe`. When the plan changes the program folder, a run that fails from the connection on
    // removes the download and whatever stands under the program's name, so that nothing
    // unverified is left under a runnable name. True when every step was ok.
    bool Run(const Observer& observe);

  private:
    std::wstring directory_;
    SystemServices& system_;
    FtpClient& client_;
    UpdatePlan plan_;
    Settings settings_;
    // The identity of the file that Fetch downloaded, for the check of what is verified.
    std::optional<FileFacts> written_;
};

}  // namespace kestrin
