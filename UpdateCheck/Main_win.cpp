// Entry point of UpdateCheck.exe: the deployers' console check of an installation of Update.exe.
// Exit code: 0 when every step was ok, 1 when one failed, 2 on a usage error.
#include <windows.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Os/SystemLibraries.h"
#include "StrLib/StrLib.h"
#include "UpdateCheck/CheckReport.h"
#include "UpdateCheck/PinOfFile.h"
#include "UpdateRun/CheckRun.h"
#include "UpdateRun/RunRecord.h"
#include "UpdateRun/WindowsSystemServices.h"

namespace kestrin {
namespace {

constexpr wchar_t kUsage[] =
    L"Usage: UpdateCheck.exe\r\n"
    L"       UpdateCheck.exe /pin FILE\r\n"
    L"       UpdateCheck.exe /last\r\n"
    L"       UpdateCheck.exe /each\r\n"
    L"\r\n"
    L"Run it from the Kestrin program folder, beside Update.exe and Update.ini. It goes through\r\n"
    L"the steps of an update as Update.exe would, without starting anything: it reads the\r\n"
    L"settings, asks whether the machine is on the Internet, connects to the update server,\r\n"
    L"enters the updates folder, downloads UpdateContractor.exe into a new temporary folder,\r\n"
    L"checks its signature there and deletes it. Last it looks at the program folder as\r\n"
    L"Update.exe would use it (User, a new file, the old update program, the start check).\r\n"
    L"Nothing in the program folder is changed.\r\n"
    L"\r\n"
    L"It prints one line per step (settings, internet, connect, folder, download, signature,\r\n"
    L"program folder):\r\n"
    L"\"<step>: ok - <detail>\" or \"<step>: FAILED - <detail>\", and stops at the first failed\r\n"
    L"step. The password is never shown.\r\n"
    L"\r\n"
    L"With /pin it prints the key pin of FILE as the line of Update.ini it belongs in:\r\n"
    L"\"ServerTlsKey=<pin>\" for a server's certificate, \"UpdatePublisherKey=<pin>\" for a\r\n"
    L"code-signing certificate or the signer of a signed program (with a line naming the\r\n"
    L"signer), both lines when the certificate does not tell. FILE is a certificate (PEM or\r\n"
    L"DER) or a signed program; a program gives a pin only when its signature is valid on this\r\n"
    L"machine. Take the pin from the certificate you hold rather than from a program that came\r\n"
    L"over the network.\r\n"
    L"\r\n"
    L"With /each it checks every entry of ServerAddress on its own, as if it were the only one:\r\n"
    L"one block of lines per entry, each opened by \"==== entry N of M: <entry>\", then one "
    L"line\r\n"
    L"\"summary: ...\" that says for each entry whether it carried the file and where it failed\r\n"
    L"and why.\r\n"
    L"\r\n"
    L"With /last it prints the last run of Update.exe as this user's record keeps it (with\r\n"
    L"RunLog=on in [Settings] of Update.ini).\r\n"
    L"\r\n"
    L"Exit code: 0 every step ok (or the pin printed), 1 a step failed (or no pin found),\r\n"
    L"2 usage. With /last: 0 a run printed, 1 no record. With /each: 0 every entry passed every\r\n"
    L"step, 1 one did not.\r\n";

// Writes to a console as Unicode text, and to a pipe or a file as UTF-8, so that the signer's
// name reaches both intact.
void WriteText(HANDLE out, const std::wstring& text) {
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(out, &mode)) {
        (void)WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const std::string bytes = WideToUtf8(text);
    (void)WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

bool IsHelpRequest(std::wstring_view argument) {
    return argument == L"/?" || argument == L"-?" || argument == L"-h" || argument == L"--help" ||
           argument == L"/help";
}

bool IsPinRequest(std::wstring_view argument) {
    return argument == L"/pin" || argument == L"-pin" || argument == L"--pin";
}

bool IsLastRequest(std::wstring_view argument) {
    return argument == L"/last" || argument == L"-last" || argument == L"--last";
}

bool IsEachRequest(std::wstring_view argument) {
    return argument == L"/each" || argument == L"-each" || argument == L"--each";
}

// Prints the last run's block of the current user's record (RunRecord); 0 when one was printed.
int PrintLastRun(HANDLE out, HANDLE errors) {
    WindowsSystemServices system;
    const std::filesystem::path folder = system.LocalDataFolder();
    const std::optional<std::wstring> block =
        folder.empty() ? std::nullopt : ReadLastRun(RunRecordFile(folder));
    if (!block) {
        WriteText(errors, std::wstring(kNoRunRecordText) + L"\r\n");
        return 1;
    }
    WriteText(out, *block);
    return 0;
}

int Run(int argc, wchar_t* argv[]) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    if (argc == 3 && IsPinRequest(argv[1])) {
        const PinReport report = PinOfFile(argv[2]);
        for (const std::wstring& line : report.Lines) {
            WriteText(report.Found ? out : errors, line + L"\r\n");
        }
        return report.Found ? 0 : 1;
    }
    if (argc == 2 && IsLastRequest(argv[1])) {
        return PrintLastRun(out, errors);
    }
    if (argc == 2 && IsEachRequest(argv[1])) {
        WindowsSystemServices system;
        const bool ok = RunUpdateCheckEach(
            system.ProgramDirectory(), system,
            [out](const std::wstring& heading) { WriteText(out, heading + L"\r\n"); },
            [out](const CheckLine& line) { WriteText(out, FormatCheckLine(line) + L"\r\n"); });
        return ok ? 0 : 1;
    }
    if (argc > 1) {
        if (argc == 2 && IsHelpRequest(argv[1])) {
            WriteText(out, kUsage);
        } else {
            WriteText(
                errors,
                std::wstring(
                    L"UpdateCheck takes no arguments but /pin FILE, /last or /each.\r\n\r\n") +
                    kUsage);
        }
        return 2;
    }
    WindowsSystemServices system;
    const bool ok = RunUpdateCheck(system.ProgramDirectory(), system, [out](const CheckLine& line) {
        WriteText(out, FormatCheckLine(line) + L"\r\n");
    });
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace kestrin

int wmain(int argc, wchar_t* argv[]) {
    // Before anything can load a library: every library loaded by name from now on comes from the
    // system folder only, never from the program's folder or the current directory. Deployers run
    // this check from wherever they saved it (a Downloads folder), perhaps elevated, where a
    // planted copy of a system library would run inside it.
    kestrin::LimitLibrarySearchToSystemFolder();
    try {
        return kestrin::Run(argc, argv);
    } catch (const std::exception&) {
        // Only running out of memory gets here.
        kestrin::WriteText(GetStdHandle(STD_ERROR_HANDLE), L"UpdateCheck: out of memory\r\n");
        return 1;
    }
}
