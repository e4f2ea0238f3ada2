#pragma once

#include "UpdateRun/SystemServices.h"

namespace kestrin {

// The services of the update run as Windows gives them. Windows only.
class WindowsSystemServices final : public SystemServices {
  public:
    // The directory part of the running program file's full path (up to and including its last
    // backslash or drive colon), with a backslash appended unless it ends in one.
    [[nodiscard]] std::wstring ProgramDirectory() override;

    // FILEVERSION of the program's own version resource.
    [[nodiscard]] std::wstring ProgramVersion() override;

    // SHGetKnownFolderPath(FOLDERID_LocalAppData).
    [[nodiscard]] std::filesystem::path LocalDataFolder() override;

    // InternetGetConnectedState with the flags word set to 0 beforehand and reserved 0; the flags
    // it fills in are not used. False when wininet cannot be loaded from the system folder.
    [[nodiscard]] bool IsInternetConnected() override;

    // OpenProgramFileLocked, the identity of the download, InspectSignature and JudgeSigner
    // through the hold, then ReadVersionOfHeld and JudgeProgramVersion; PutInPlace under the
    // program's name; CheckStartPath (the program's path must name the held file, however the
    // program folder is reached); then RunProgramChecked with the paths as 8-bit text
    // (StringToAnsi), the process let run only when its image is the held file (IsImageOf). A path
    // that the ANSI code page cannot hold unchanged is refused, since its 8-bit form would name
    // another file than the one verified.
    [[nodiscard]] StartReport RunSignedProgram(const ProgramStart& start) override;

    [[nodiscard]] StartReport VerifyProgram(const ProgramStart& start) override;

    // The probe is UpdateCheck-<process id>.part, made new (CreateNewFile) with its target name
    // UpdateCheck-<process id>.tmp, renamed there through its hold (PutInPlace) and judged by
    // CheckStartPath; then what the probe made is removed, by identity, and nothing else; the old
    // copy is asked for delete access only.
    [[nodiscard]] ProgramFolderFacts InspectProgramFolder(const std::wstring& directory) override;
};

}  // namespace kestrin
