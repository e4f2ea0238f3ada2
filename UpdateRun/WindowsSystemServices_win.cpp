#include "UpdateRun/WindowsSystemServices.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstring>
#include <exception>
#include <vector>

#include "Execute/Execute.h"
#include "Platform/Exception.h"
#include "Platform/File/File.h"
#include "Platform/File/OpenFile_win.h"
#include "Platform/Os/Authenticode.h"
#include "Platform/Os/SystemLibraries.h"
#include "Platform/Win32Handle.h"
#include "ProgramFolder/ProgramFiles.h"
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

std::wstring WindowsSystemServices::ProgramVersion() {
    const HRSRC resource =
        FindResourceW(nullptr, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));
    const HGLOBAL loaded = resource == nullptr ? nullptr : LoadResource(nullptr, resource);
    const auto* bytes =
        static_cast<const unsigned char*>(loaded == nullptr ? nullptr : LockResource(loaded));
    if (bytes == nullptr) {
        return std::wstring();
    }
    // The fixed part of the version information follows its key at a 32-bit boundary; it is found
    // by its signature, so that the version library need not be loaded for it.
    const DWORD size = SizeofResource(nullptr, resource);
    for (DWORD at = 0; at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
        VS_FIXEDFILEINFO info{};
        std::memcpy(&info, bytes + at, sizeof info);
        if (info.dwSignature == 0xFEEF04BDu) {
            return std::to_wstring(HIWORD(info.dwFileVersionMS)) + L"." +
                   std::to_wstring(LOWORD(info.dwFileVersionMS)) + L"." +
                   std::to_wstring(HIWORD(info.dwFileVersionLS)) + L"." +
                   std::to_wstring(LOWORD(info.dwFileVersionLS));
        }
    }
    return std::wstring();
}

std::filesystem::path WindowsSystemServices::LocalDataFolder() {
    PWSTR folder = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
    std::filesystem::path path;
    if (SUCCEEDED(result) && folder != nullptr) {
        path = folder;
    }
    CoTaskMemFree(folder);
    return path;
}

bool WindowsSystemServices::IsInternetConnected() {
    const WinInetApi* wininet = WinInet();
    if (wininet == nullptr) {
        return false;
    }
    DWORD flags = 0;
    return wininet->InternetGetConnectedState(&flags, 0) != FALSE;
}

namespace {

// Opens and holds the download for `purpose`, makes sure it is the file that the download wrote,
// and judges its signer and then its version through the hold. `report` says how far that got; the
// file stays held in `file` for what follows.
void VerifyHeld(const ProgramStart& start, HoldFor purpose, FileHandle& file, StartReport& report) {
    report.Failure = StartFailure::CannotOpen;
    file = OpenProgramFileLocked(start.Download.wstring(), purpose);
    if (!file) {
        report.SystemError = GetLastError();
        return;
    }
    // Between the download's end and this open, anyone who may delete in the folder could have
    // put another file, perhaps signed by the same publisher, at the download's name.
    if (!start.Written || !IsSameFile(FactsOf(file), *start.Written)) {
        file.Reset();
        report.SystemError = ERROR_FILE_INVALID;
        return;
    }
    report.Signature = InspectSignature(file, start.Download.wstring());
    report.Verdict = JudgeSigner(report.Signature, start.Publisher, start.PublisherKey);
    if (!report.Verdict.Accepted) {
        report.Failure = StartFailure::SignerRefused;
        return;
    }
    // The version resource is covered by the signature, so it is trusted once the signature is;
    // it is read from the held bytes, the ones that were verified and will be started.
    report.Version = ReadVersionOfHeld(file);
    report.VersionJudged = JudgeProgramVersion(report.Version, start.Floor);
    report.Failure =
        report.VersionJudged.Accepted ? StartFailure::None : StartFailure::VersionRefused;
}

}  // namespace

StartReport WindowsSystemServices::VerifyProgram(const ProgramStart& start) {
    StartReport report;
    try {
        FileHandle file;
        VerifyHeld(start, HoldFor::Reading, file, report);
    } catch (const std::exception&) {
        report.Failure = StartFailure::CannotOpen;
    }
    return report;
}

StartReport WindowsSystemServices::RunSignedProgram(const ProgramStart& start) {
    StartReport report;
    try {
        FileHandle file;
        VerifyHeld(start, HoldFor::Renaming, file, report);
        if (report.Failure != StartFailure::None) {
            return report;
        }
        if (!PutInPlace(file, start.Program)) {
            report.Failure = StartFailure::CannotPlace;
            report.SystemError = GetLastError();
            return report;
        }
        // However the program folder is spelt or reached, the path that the process is created
        // from must name the file that we hold and verified.
        if (CheckStartPath(file, start.Program) != StartPathVerdict::SameFile) {
            report.Failure = StartFailure::NotTheHeldFile;
            return report;
        }
        const AnsiString ansiProgram = StringToAnsi(start.Program);
        const AnsiString ansiDirectory = StringToAnsi(start.WorkingDirectory);
        // A character that the code page cannot hold turns into a best-fit one, and the 8-bit path
        // could then name another, unverified file: such a start is refused.
        if (StringFromAnsi(ansiProgram) != start.Program ||
            StringFromAnsi(ansiDirectory) != start.WorkingDirectory) {
            report.Failure = StartFailure::PathNotAnsi;
            return report;
        }
        // A folder on the start path turned elsewhere after CheckStartPath would start another
        // file: the new process runs only once its image is seen to be the held file.
        const CheckedStart started =
            RunProgramChecked(ansiProgram, AnsiString(), ansiDirectory,
                              [&file](HANDLE process) { return IsImageOf(process, file); });
        switch (started) {
            case CheckedStart::Started:
                report.Failure = StartFailure::None;
                break;
            case CheckedStart::Refused:
                report.Failure = StartFailure::NotTheHeldFile;
                break;
            case CheckedStart::NotCreated:
                report.Failure = StartFailure::CannotStart;
                report.SystemError = GetLastError();
                break;
        }
    } catch (const EInOutError& error) {
        // The working directory could not be entered.
        report.Failure = StartFailure::CannotStart;
        report.SystemError = error.ErrorCode();
    } catch (const std::exception&) {
        // Memory ran out: a failed start.
        report.Failure = StartFailure::CannotStart;
    }
    return report;
}

ProgramFolderFacts WindowsSystemServices::InspectProgramFolder(const std::wstring& directory) {
    ProgramFolderFacts facts;
    try {
        const DWORD user = GetFileAttributesW((directory + kUserFolderName).c_str());
        facts.UserFolder =
            user != INVALID_FILE_ATTRIBUTES && (user & FILE_ATTRIBUTE_DIRECTORY) != 0;
        facts.AnsiPath = StringFromAnsi(StringToAnsi(directory)) == directory;

        const std::filesystem::path program(directory + kUpdateContractorFileName);
        switch (EntryAt(program)) {
            case EntryKind::None:
                facts.OldCopy = OldCopyState::None;
                break;
            case EntryKind::Folder:
                facts.OldCopy = OldCopyState::Folder;
                break;
            default: {
                // Delete access is asked for and given back: nothing is removed.
                const FileHandle probe(CreateFileW(
                    program.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
                const DWORD error = probe ? ERROR_SUCCESS : GetLastError();
                facts.OldCopy = probe                              ? OldCopyState::Removable
                                : error == ERROR_SHARING_VIOLATION ? OldCopyState::Held
                                : error == ERROR_FILE_NOT_FOUND    ? OldCopyState::None
                                                                   : OldCopyState::Denied;
                break;
            }
        }

        const std::wstring stem =
            directory + L"UpdateCheck-" + std::to_wstring(GetCurrentProcessId());
        const std::filesystem::path part(stem + L".part");
        const std::filesystem::path placed(stem + L".tmp");
        // Both names are made new, so that nothing that stood at either is replaced or removed:
        // the probe's rename lands on its own empty file, and only files of the probe go again.
        FileFacts made;
        FileFacts reserved;
        bool reservedPlace = false;
        {
            const FileHandle created = CreateNewFile(part);
            facts.CanCreate = static_cast<bool>(created);
            facts.CreateError = created ? 0 : GetLastError();
            if (created) {
                made = FactsOf(created);
                const FileHandle place = CreateNewFile(placed);
                reservedPlace = static_cast<bool>(place);
                if (place) {
                    reserved = FactsOf(place);
                }
            }
        }
        if (facts.CanCreate) {
            {
                const FileHandle held = OpenProgramFileLocked(part.wstring(), HoldFor::Renaming);
                if (reservedPlace && held && IsSameFile(FactsOf(held), made) &&
                    PutInPlace(held, placed.wstring())) {
                    facts.StartCheck = CheckStartPath(held, placed.wstring());
                }
            }
            (void)RemoveIfSame(part, made);
            (void)RemoveIfSame(placed, made);
            if (reservedPlace) {
                (void)RemoveIfSame(placed, reserved);
            }
        }

        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            const TokenHandle owned(token);
            TOKEN_ELEVATION elevation{};
            DWORD size = 0;
            facts.Elevated = GetTokenInformation(owned.Get(), TokenElevation, &elevation,
                                                 sizeof(elevation), &size) &&
                             elevation.TokenIsElevated != 0;
        }
    } catch (const std::exception&) {
        // Memory ran out: what was found so far is reported.
    }
    return facts;
}

}  // namespace kestrin
