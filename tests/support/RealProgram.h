#pragma once

// What the tests of the real programs (tests/e2e, tests/UpdateCheck) share: the texts the window
// shows, where the build keeps things, small file and window helpers, and the program folder of one
// case.

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include "StrLib/StrLib.h"
#include "tests/support/BuildTree.h"
#include "tests/support/Files.h"
#include "tests/support/TestServers.h"
#include "tests/support/TestSigning.h"

namespace kestrin::test {

// The status texts, exactly as the user reads them.
inline constexpr wchar_t kDownloading[] = L"Downloading the latest update program ...";
inline constexpr wchar_t kAlreadyRunning[] = L"Update program is already running.";
inline constexpr wchar_t kCannotConnect[] = L"Can not connect to Kestrin website.";
inline constexpr wchar_t kMissing[] = L"The latest update program is missing on Kestrin website.";
inline constexpr wchar_t kCannotRun[] = L"Can not run the downloaded update program.";

// The command log of the end-to-end fault server's scenario at `server` (run-servers).
inline std::filesystem::path FaultServerLog(const char* server) {
    return BuildFolder() / L"run-servers" / L"fault-logs" / (Utf8ToWide(server) + L".log");
}

// The first words of the lines of that log from byte `from` on, joined by single spaces.
inline std::string CommandsSince(const char* server, std::size_t from) {
    const std::string log = ReadAll(FaultServerLog(server));
    std::istringstream lines(from < log.size() ? log.substr(from) : std::string());
    std::string line;
    std::string commands;
    while (std::getline(lines, line)) {
        if (!commands.empty()) {
            commands += ' ';
        }
        commands += line.substr(0, line.find(' '));
    }
    return commands;
}

// A text of a window, read with GetWindowTextW or GetClassNameW (another process's window
// included).
inline std::wstring WindowString(int(WINAPI* read)(HWND, LPWSTR, int), HWND window) {
    wchar_t buffer[2048];
    const int n = read(window, buffer, 2048);
    return std::wstring(buffer, static_cast<size_t>(n > 0 ? n : 0));
}

// CreateProcessW for the tests of the real programs. Wine now and then fails a start that works
// the next time (ERROR_INTERNAL_ERROR, seen about once in several full runs): a failed start is
// tried again, three times at most, each failure told on stderr with its error. False when all
// three failed, GetLastError then telling the last error.
inline bool StartProgram(const std::wstring& program, std::wstring& commandLine, BOOL inherit,
                         DWORD flags, const wchar_t* directory, STARTUPINFOW& startup,
                         PROCESS_INFORMATION& process) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, inherit, flags,
                           nullptr, directory, &startup, &process)) {
            return true;
        }
        const DWORD error = GetLastError();
        std::fprintf(stderr, "starting %ls failed (error %lu), try %d of 3\n", program.c_str(),
                     error, attempt);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        SetLastError(error);
    }
    return false;
}

// Where Update.exe keeps this user's run record (RunLog=on): %LOCALAPPDATA%\Kestrin\Update (under
// Wine the prefix's own user folder, whatever LOCALAPPDATA says); empty when the system does not
// name the folder. A program that calls it links shell32, ole32 and uuid.
inline std::filesystem::path RunRecordFolder() {
    PWSTR folder = nullptr;
    std::filesystem::path path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder))) {
        path = std::filesystem::path(folder) / L"Kestrin" / L"Update";
    }
    CoTaskMemFree(folder);
    return path;
}

// The pin of a certificate of tests/servers/tls-servers ("server", "own", ...), as OpenSSL
// computed it: 64 hex digits, the value of ServerTlsKey.
inline std::string TlsPinOf(const std::string& stem) {
    return ReadPin(BuildFolder() / L"tls-servers" / L"tls" /
                   (std::filesystem::path(stem).wstring() + L".pin"));
}

// A program folder for one case: Update.exe (a copy of the one built beside the test program)
// and the folder User, inside a scratch folder of the build tree that also holds the record file
// of a started update program.
class ProgramFolder {
  public:
    // Lays out BuildFolder()/e2e-scratch/<name>/Kestrin Suite afresh: on Wine's drive Z:, whose
    // Unix path is the Windows path without "Z:". The name is the case's own, not a random one,
    // so that a case finds what an interrupted run of it left (an immutable folder) and clears it.
    explicit ProgramFolder(const std::wstring& name)
        : root_(BuildFolder() / L"e2e-scratch" / name),
          folder_(root_ / L"Kestrin Suite"),
          record_(root_ / L"record.txt") {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
        std::filesystem::create_directories(folder_ / L"User");
        std::filesystem::copy_file(ThisProgramFolder() / L"Update.exe", folder_ / L"Update.exe");
    }
    ~ProgramFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& Root() const { return root_; }
    // The program folder itself: Update.exe, User, and what the case adds.
    [[nodiscard]] const std::filesystem::path& Path() const { return folder_; }
    // Where the started update program (the recorder) writes its record.
    [[nodiscard]] const std::filesystem::path& RecordFile() const { return record_; }

    // Settings of Update.ini for the server at `address` with the site of the end-to-end servers
    // and by default the user of their fault scenarios (the set "runfault" of
    // tests/servers/addresses; the set "run" has the same site).
    void WriteSettings(const std::string& address,
                       const std::string& password = test::servers::runfault::kPassword,
                       const std::string& user = test::servers::runfault::kUser) const {
        namespace servers = test::servers::runfault;
        WriteAll(folder_ / L"Update.ini",
                 "\xEF\xBB\xBF[Settings]\r\nServerAddress=" + address + "\r\nServerUser=" + user +
                     "\r\nServerPassword=" + password + "\r\nServerSite=" + servers::kSite +
                     "\r\nUpdatePublisher=" + kTestPublisher + "\r\n");
    }

    // Whether the started update program wrote both lines of its record within `limit`.
    [[nodiscard]] bool WaitForRecord(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            const std::string text = ReadAll(record_);
            if (std::count(text.begin(), text.end(), '\n') >= 2) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

  private:
    std::filesystem::path root_;
    std::filesystem::path folder_;
    std::filesystem::path record_;
};

}  // namespace kestrin::test
