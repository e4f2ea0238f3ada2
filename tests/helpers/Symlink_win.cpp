#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/helpers/Symlink.h"

namespace kestrin::test {
namespace {

// Wine's own export that names the Unix file behind a Windows path.
std::string UnixPath(const std::filesystem::path& path) {
    using Convert = char*(__cdecl*)(const wchar_t*);
    const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) {
        return {};
    }
    char* unix = convert(path.c_str());
    if (unix == nullptr) {
        return {};
    }
    std::string result(unix);
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

std::wstring Widen(const std::string& text) {
    return {text.begin(), text.end()};
}

}  // namespace

void MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& at) {
    const std::string unixTarget = UnixPath(target);
    const std::string unixAt = UnixPath(at);
    if (unixTarget.empty() || unixAt.empty()) {
        ADD_FAILURE() << "not running under Wine: cannot make a Unix link";
        return;
    }
    // start.exe /unix runs a Unix program; /wait until ln has made the link.
    std::wstring command = L"start.exe /wait /unix /bin/ln -s \"" + Widen(unixTarget) + L"\" \"" +
                           Widen(unixAt) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start ln (error " << GetLastError() << ")";
        return;
    }
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // start /wait does not always wait for a Unix program: wait for the link to appear.
    for (int i = 0; i < 100 && GetFileAttributesW(at.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
        Sleep(50);
    }
    if (GetFileAttributesW(at.c_str()) == INVALID_FILE_ATTRIBUTES) {
        ADD_FAILURE() << "the link " << at << " did not appear";
    }
}

}  // namespace kestrin::test
