#include "Platform/Os/WindowsSystemServices.h"

#include <windows.h>

#include <exception>
#include <vector>

#include "Execute/Execute.h"
#include "Platform/Os/Authenticode.h"
#include "Platform/Os/SystemLibraries.h"
#include "StrLib/StrLib.h"

namespace kestrin {

std::wstring WindowsSystemServices::ProgramDirectory() {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return std::wstring();
        }
        if (n < buffer.size()) {
            const std::wstring file(buffer.data(), n);
            const size_t last = file.find_last_of(L"\\:");
            return WithTrailingBackslash(last == std::wstring::npos ? std::wstring()
                                                                    : file.substr(0, last + 1));
        }
        if (buffer.size() >= 32768) {
            return std::wstring();
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool WindowsSystemServices::IsInternetConnected() {
    const WinInetApi* wininet = WinInet();
    if (wininet == nullptr) {
        return false;
    }
    DWORD flags = 0;
    return wininet->InternetGetConnectedState(&flags, 0) != FALSE;
}

bool WindowsSystemServices::RunSignedProgram(const std::wstring& programPath,
                                             const std::wstring& workingDirectory,
                                             const std::wstring& publisher,
                                             const std::wstring& publisherKey) {
    try {
        const AnsiString ansiProgram = StringToAnsi(programPath);
        const AnsiString ansiDirectory = StringToAnsi(workingDirectory);
        // A character that the code page cannot hold turns into a best-fit one, and the 8-bit path
        // could then name another, unverified file: such a start is refused.
        if (StringFromAnsi(ansiProgram) != programPath ||
            StringFromAnsi(ansiDirectory) != workingDirectory) {
            return false;
        }
        const FileHandle file = OpenProgramFileLocked(programPath);
        if (!file) {
            return false;
        }
        if (!IsSignedBy(file, programPath, publisher, publisherKey)) {
            return false;
        }
        return RunProgram(ansiProgram, AnsiString(), ansiDirectory);
    } catch (const std::exception&) {
        // The working directory could not be entered (EInOutError), or memory ran out: a failed
        // start either way.
        return false;
    }
}

}  // namespace kestrin
