#include "tests/helpers/UnixSide.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "tests/support/Files.h"

namespace kestrin::test {
namespace {

std::wstring Widen(const std::string& text) {
    return {text.begin(), text.end()};
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The script as the Unix side runs it: the caller's script in a subshell (an `exit` in it ends
// only that), then its status written to a file beside the done mark and moved into place, so
// that the mark is never seen half written.
std::string Wrapped(const std::string& script) {
    return "done=$1\nshift\n(\n" + script +
           "\n) >\"$done.out\" 2>&1\necho $? >\"$done.part\"\nmv -f \"$done.part\" \"$done\"\n";
}

}  // namespace

std::string UnixPathOf(const std::wstring& windowsPath) {
    using Convert = char*(__cdecl*)(const wchar_t*);
    const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) {
        return {};
    }
    char* unix = convert(windowsPath.c_str());
    if (unix == nullptr) {
        return {};
    }
    std::string result(unix);
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

UnixRun RunOnUnixSide(const std::string& script, const std::vector<std::string>& arguments) {
    UnixRun run;
    static std::atomic<unsigned> counter{0};
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH) {
        ADD_FAILURE() << "no temporary folder";
        return run;
    }
    const std::wstring stem = std::wstring(temp, length) + L"kestrin-unix-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++);
    const std::wstring scriptFile = stem + L".sh";
    const std::wstring done = stem + L".done";
    WriteAll(scriptFile, Wrapped(script));
    const std::string unixScript = UnixPathOf(scriptFile);
    const std::string unixDone = UnixPathOf(done);
    if (unixScript.empty() || unixDone.empty()) {
        ADD_FAILURE() << "not running under Wine: cannot run a Unix program";
        DeleteFileW(scriptFile.c_str());
        return run;
    }
    // start.exe /unix runs a Unix program and ends; the script's own mark, not start.exe's end,
    // says that the script has run.
    std::wstring command =
        L"start.exe /unix /bin/sh \"" + Widen(unixScript) + L"\" \"" + Widen(unixDone) + L"\"";
    for (const std::string& argument : arguments) {
        command += L" \"" + Widen(argument) + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start a Unix program (error " << GetLastError() << ")";
        DeleteFileW(scriptFile.c_str());
        return run;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    for (int i = 0; i < 600 && !Exists(done); ++i) {
        Sleep(50);
    }
    if (Exists(done)) {
        run.finished = true;
        run.status = std::atoi(ReadAll(done).c_str());
        run.output = ReadAll(done + L".out");
    } else {
        ADD_FAILURE() << "a Unix program did not end within 30 s: " << script;
    }
    DeleteFileW(done.c_str());
    DeleteFileW((done + L".out").c_str());
    DeleteFileW(scriptFile.c_str());
    return run;
}

}  // namespace kestrin::test
