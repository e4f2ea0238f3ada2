#include <windows.h>

#include <cwchar>
#include <string>

#include "Execute/Execute.h"
#include "Platform/Exception.h"
#include "Platform/Win32Handle.h"

namespace kestrin {
namespace {

using Buffer = wchar_t[kRunProgramBufferUnits];

// Copies `text` and its terminating zero into `buffer`; false when it does not fit.
bool CopyToBuffer(const std::wstring& text, Buffer& buffer) {
    if (text.size() >= kRunProgramBufferUnits) {
        return false;
    }
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// The start shared by RunProgram and RunProgramChecked; `accept` null starts without a check.
CheckedStart Start(const AnsiString& programPath, const AnsiString& parameters,
                   const AnsiString& workingDirectory, const ProcessCheck* accept) {
    const std::wstring application = StringFromAnsi(programPath);
    const std::wstring commandLine = StringFromAnsi(programPath + ' ' + parameters);
    AnsiString newProcessDirectory = workingDirectory;
    if (!newProcessDirectory.empty() && newProcessDirectory.back() == '\\') {
        newProcessDirectory.pop_back();
    }
    const std::wstring directory = StringFromAnsi(newProcessDirectory);

    Buffer applicationBuffer{};
    Buffer commandLineBuffer{};
    Buffer directoryBuffer{};
    // Too long for process creation: refused before the current directory is touched.
    if (!CopyToBuffer(application, applicationBuffer) ||
        !CopyToBuffer(commandLine, commandLineBuffer) ||
        !CopyToBuffer(directory, directoryBuffer)) {
        return CheckedStart::NotCreated;
    }

    if (!SetCurrentDirectoryW(StringFromAnsi(workingDirectory).c_str())) {
        const DWORD code = GetLastError();
        throw EInOutError(
            L"Cannot enter the working directory (error " + std::to_wstring(code) + L")", code);
    }

    STARTUPINFOW startupInfo{};
    startupInfo.cb = sizeof(startupInfo);
    GetStartupInfoW(&startupInfo);
    PROCESS_INFORMATION processInfo{};
    // Suspended, the new process has run nothing of its own yet when the check looks at it.
    const DWORD flags = accept != nullptr ? CREATE_SUSPENDED : 0;
    const BOOL created =
        CreateProcessW(applicationBuffer, commandLineBuffer, nullptr, nullptr, FALSE, flags,
                       nullptr, directoryBuffer, &startupInfo, &processInfo);
    if (!created) {
        return CheckedStart::NotCreated;
    }
    // We keep no hold on the started program: both handles close on return.
    const ProcessHandle process(processInfo.hProcess);
    const ThreadHandle thread(processInfo.hThread);
    if (accept == nullptr) {
        return CheckedStart::Started;
    }
    bool accepted = false;
    try {
        accepted = (*accept)(process.Get());
    } catch (...) {
        accepted = false;
    }
    if (accepted && ResumeThread(thread.Get()) != static_cast<DWORD>(-1)) {
        return CheckedStart::Started;
    }
    const DWORD code = GetLastError();
    (void)TerminateProcess(process.Get(), ERROR_FILE_INVALID);
    // Until it has ended, the refused image stays mapped and its file held.
    (void)WaitForSingleObject(process.Get(), 5000);
    if (!accepted) {
        return CheckedStart::Refused;
    }
    SetLastError(code);
    return CheckedStart::NotCreated;
}

}  // namespace

bool RunProgram(AnsiString programPath, AnsiString parameters, AnsiString workingDirectory) {
    return Start(programPath, parameters, workingDirectory, nullptr) == CheckedStart::Started;
}

CheckedStart RunProgramChecked(AnsiString programPath, AnsiString parameters,
                               AnsiString workingDirectory, const ProcessCheck& accept) {
    return Start(programPath, parameters, workingDirectory, &accept);
}

}  // namespace kestrin
