#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/File/FileIdentity.h"
#include "Platform/Os/Signer.h"
#include "UpdateRun/VersionRatchet.h"

namespace kestrin {

// A verified start: the download to check, and the names it is started under.
struct ProgramStart {
    // The downloaded program, under a name that is never started.
    std::filesystem::path Download;
    // Where the verified file is put and started from: SoftDir + UpdateContractor.exe.
    std::wstring Program;
    // The started program's working directory: SoftDir + User.
    std::wstring WorkingDirectory;
    // The signer rule's settings (JudgeSigner).
    std::wstring Publisher;
    std::wstring PublisherKey;
    // The identity of the file that the download wrote (NewFile::Facts), taken from the handle
    // that wrote it. The file opened for the check must be that file: any other file at the
    // download's name, however it is signed, is refused, and so is every file when it is unknown.
    std::optional<FileFacts> Written;
    // What the version of the accepted file is judged against (JudgeProgramVersion).
    VersionFloor Floor{};
};

// How far a verified start got.
enum class StartFailure {
    None,            // started
    CannotOpen,      // the download could not be opened and held as itself, or it is not the file
                     // that the download wrote (SystemError ERROR_FILE_INVALID)
    SignerRefused,   // the signature is not valid or its signer is not accepted
    VersionRefused,  // signed as it must be, but older than the floor, without a version, or
                     // another program of the publisher (JudgeProgramVersion)
    CannotPlace,     // the verified file could not be put in place under the program's name
    NotTheHeldFile,  // the program's path does not name the held file (a link, a folder, ...),
                     // or the created process's image is not the held file (it was ended)
    PathNotAnsi,     // the ANSI code page cannot hold the paths unchanged
    CannotStart,     // the working directory could not be entered, or no process was created
};

struct StartReport {
    StartFailure Failure = StartFailure::CannotOpen;
    // What the signature says, once the file was opened.
    SignatureInfo Signature{};
    SignerVerdict Verdict{};
    // Once the signer was accepted: the file's version resource, read through the hold, and the
    // rule's verdict on it.
    VersionResourceInfo Version{};
    VersionVerdict VersionJudged{};
    // The system's error code of the failing call, 0 when there is none.
    unsigned long SystemError = 0;
};

// What an old copy of the update program in the program folder would do to the removal step.
enum class OldCopyState {
    None,       // nothing stands there
    Removable,  // this user could remove it now
    Held,       // a running process holds it: "Update program is already running."
    Denied,     // this user may not remove it
    Folder,     // a folder of that name stands there
};

// What the program folder offers a run of Update.exe, found as Update.exe would use it.
struct ProgramFolderFacts {
    bool UserFolder = false;  // SoftDir + User is a folder
    bool CanCreate = false;   // this user can make a new file in the folder
    unsigned long CreateError = 0;
    OldCopyState OldCopy = OldCopyState::None;
    bool AnsiPath = false;  // the folder's path survives the ANSI code page unchanged
    // The start check on a probe file of the folder, put in place through its hold as the
    // download would be; no value when no probe could be made.
    std::optional<StartPathVerdict> StartCheck;
    bool Elevated = false;  // this process runs elevated (the firewall rules need it)
};

// The operating-system services of the update run that a test must be able to replace (Wine
// always reports an Internet connection, and a signed program cannot be started on Linux).
// The Win32 implementation is WindowsSystemServices.
class SystemServices {
  public:
    virtual ~SystemServices() = default;

    // The directory of the running program file, ending in a path separator.
    [[nodiscard]] virtual std::wstring ProgramDirectory() = 0;

    // The running program's file version, "1.2.3.4"; empty when it has none.
    [[nodiscard]] virtual std::wstring ProgramVersion() = 0;

    // The current user's local application data folder, where the run's record lives (RunRecord);
    // empty when the system names none.
    [[nodiscard]] virtual std::filesystem::path LocalDataFolder() = 0;

    // Whether the system reports a connection to the Internet.
    [[nodiscard]] virtual bool IsInternetConnected() = 0;

    // Opens `start.Download` as itself and holds it against writers, deletion and renaming, makes
    // sure it is the file the download wrote (`start.Written`), checks its signature through that
    // hold (JudgeSigner with the publisher settings), reads its version resource through the
    // same hold and judges it (JudgeProgramVersion with `start.Floor`), puts it in place as
    // `start.Program` and starts it from there with the working directory `start.WorkingDirectory`
    // and empty parameters, the hold lasting until the process has been created and its image
    // checked to be the held file: the file verified is the file started. Never raises.
    [[nodiscard]] virtual StartReport RunSignedProgram(const ProgramStart& start) = 0;

    // What the program folder `directory` (ending in a separator) offers a run: nothing in it is
    // changed but for a probe file that is made, renamed and removed again. Never raises.
    [[nodiscard]] virtual ProgramFolderFacts InspectProgramFolder(
        const std::wstring& directory) = 0;

    // RunSignedProgram up to the version's verdict: Failure is CannotOpen, SignerRefused,
    // VersionRefused or None.
    // Puts nothing in place, starts nothing and changes nothing. Never raises.
    [[nodiscard]] virtual StartReport VerifyProgram(const ProgramStart& start) = 0;
};

}  // namespace kestrin
