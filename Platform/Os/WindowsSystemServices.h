#pragma once

#include "Platform/Os/SystemServices.h"

namespace kestrin {

// The services of the update run as Windows gives them. Windows only.
class WindowsSystemServices final : public SystemServices {
  public:
    // The directory part of the running program file's full path (up to and including its last
    // backslash or drive colon), with a backslash appended unless it ends in one.
    [[nodiscard]] std::wstring ProgramDirectory() override;

    // InternetGetConnectedState with the flags word set to 0 beforehand and reserved 0; the flags
    // it fills in are not used. False when wininet cannot be loaded from the system folder.
    [[nodiscard]] bool IsInternetConnected() override;

    // The file is opened for reading with writers and deletion denied before its signature is
    // checked, and stays open until the process has been created, so the file that was verified
    // is the file that starts; a link, or a path that does not name the held file, is refused
    // (OpenProgramFileLocked). The paths go to RunProgram as 8-bit text (StringToAnsi); a path
    // that the ANSI code page cannot hold unchanged is refused, since its 8-bit form would name
    // another file than the one verified.
    [[nodiscard]] bool RunSignedProgram(const std::wstring& programPath,
                                        const std::wstring& workingDirectory,
                                        const std::wstring& publisher,
                                        const std::wstring& publisherKey) override;
};

}  // namespace kestrin
