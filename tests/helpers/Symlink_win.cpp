#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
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

// Runs a Unix command line from the Unix side and waits for it (at most 30 s).
bool RunUnix(const std::wstring& commandLine) {
    // start.exe /unix runs a Unix program; /wait until it has ended.
    std::wstring command = L"start.exe /wait /unix " + commandLine;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start a Unix program (error " << GetLastError() << ")";
        return false;
    }
    WaitForSingleObject(process.hProcess, 30000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

// Waits until `path` is there (`present`) or gone: start /wait does not always wait for a Unix
// program.
bool WaitFor(const std::filesystem::path& path, bool present) {
    for (int i = 0; i < 100; ++i) {
        if ((GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) == present) {
            return true;
        }
        Sleep(50);
    }
    return false;
}

std::string DriveEntry(wchar_t letter) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || *prefix == '\0') {
        return {};
    }
    return std::string(prefix) + "/dosdevices/" +
           static_cast<char>(std::tolower(static_cast<unsigned char>(letter))) + ":";
}

}  // namespace

void MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& at) {
    const std::string unixTarget = UnixPath(target);
    const std::string unixAt = UnixPath(at);
    if (unixTarget.empty() || unixAt.empty()) {
        ADD_FAILURE() << "not running under Wine: cannot make a Unix link";
        return;
    }
    if (!RunUnix(L"/bin/ln -s \"" + Widen(unixTarget) + L"\" \"" + Widen(unixAt) + L"\"")) {
        return;
    }
    if (!WaitFor(at, true)) {
        ADD_FAILURE() << "the link " << at << " did not appear";
    }
}

void RemoveSymlink(const std::filesystem::path& at) {
    const std::string unixAt = UnixPath(at);
    if (unixAt.empty()) {
        ADD_FAILURE() << "not running under Wine: cannot remove a Unix link";
        return;
    }
    // Only rm on the Unix side removes a link to a folder as itself: Windows sees the folder.
    if (RunUnix(L"/bin/rm -f \"" + Widen(unixAt) + L"\"") && !WaitFor(at, false)) {
        ADD_FAILURE() << "the link " << at << " is still there";
    }
}

bool MakeDriveLetter(wchar_t letter, const std::filesystem::path& folder) {
    const std::string unixFolder = UnixPath(folder);
    const std::string entry = DriveEntry(letter);
    if (unixFolder.empty() || entry.empty()) {
        ADD_FAILURE() << "not running under Wine with WINEPREFIX set: cannot map a drive";
        return false;
    }
    const std::filesystem::path root = std::wstring(1, letter) + L":\\";
    // The test prefix is the tests' own: a drive of this letter left by a run that was cut off
    // goes first.
    RemoveDriveLetter(letter);
    if (GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES) {
        ADD_FAILURE() << "drive " << static_cast<char>(letter) << ": is taken";
        return false;
    }
    if (!RunUnix(L"/bin/ln -s \"" + Widen(unixFolder) + L"\" \"" + Widen(entry) + L"\"")) {
        return false;
    }
    if (!WaitFor(root, true)) {
        ADD_FAILURE() << "drive " << static_cast<char>(letter) << ": did not appear";
        return false;
    }
    return true;
}

void RemoveDriveLetter(wchar_t letter) {
    const std::string entry = DriveEntry(letter);
    if (entry.empty()) {
        return;
    }
    // Removed from the Unix side: the entry is a link, and only rm removes a link as itself.
    if (RunUnix(L"/bin/rm -f \"" + Widen(entry) + L"\"")) {
        (void)WaitFor(std::wstring(1, letter) + L":\\", false);
    }
}

}  // namespace kestrin::test
