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

}  // namespace

bool RunProgram(AnsiString programPath, AnsiString parameters, AnsiString workingDirectory) {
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
        return false;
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
    const BOOL created =
        CreateProcessW(applicationBuffer, commandLineBuffer, nullptr, nullptr, FALSE, 0, nullptr,
                       directoryBuffer, &startupInfo, &processInfo);
    if (!created) {
        return false;
    }
    // We keep no hold on the started program: both handles close here.
    const Win32Handle process(processInfo.hProcess);
    const Win32Handle thread(processInfo.hThread);
    return true;
}

}  // namespace kestrin
