// A tiny program for tests: it records its own command line and working directory, so a test can
// see exactly how it was started. It writes two UTF-8 lines to the file that the environment
// variable KESTRIN_RECORD names (first to a temporary name, then renamed, so a reader never sees
// half a record), then exits 0. Without the variable it does nothing.
#include <windows.h>

#include <string>

#include "StrLib/StrLib.h"

int wmain() {
    wchar_t target[MAX_PATH + 1];
    const DWORD n = GetEnvironmentVariableW(L"KESTRIN_RECORD", target, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) {
        return 0;
    }
    wchar_t directory[32768];
    const DWORD d = GetCurrentDirectoryW(32768, directory);
    const std::string record = kestrin::WideToUtf8(GetCommandLineW()) + "\n" +
                               kestrin::WideToUtf8(std::wstring(directory, d)) + "\n";
    const std::wstring temporary = std::wstring(target) + L".part";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 1;
    }
    DWORD written = 0;
    WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(file);
    MoveFileExW(temporary.c_str(), target, MOVEFILE_REPLACE_EXISTING);
    return 0;
}
