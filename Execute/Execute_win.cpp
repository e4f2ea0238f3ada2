#include <windows.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <vector>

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

// Cleared once process creation has refused the preference for system images: the system does
// not know it, and every later start goes without it.
std::atomic<bool> systemTakesPreference{true};

// The attribute list that asks the system to load the new process's libraries from the system
// folder before the program's own folder (PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_
// SYSTEM32_ALWAYS_ON). The program's folder is writable by those who run Update.exe, so a library
// planted there under a system library's name would otherwise be loaded by the started program.
// List() is null where the system cannot make the list.
class PreferSystemImages {
  public:
    PreferSystemImages() {
        SIZE_T size = 0;
        (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        if (size == 0) {
            return;
        }
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return;
        }
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY, &policy_,
                                       sizeof(policy_), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            return;
        }
        list_ = list;
    }
    ~PreferSystemImages() {
        if (list_ != nullptr) {
            DeleteProcThreadAttributeList(list_);
        }
    }
    PreferSystemImages(const PreferSystemImages&) = delete;
    PreferSystemImages& operator=(const PreferSystemImages&) = delete;

    [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST List() const noexcept { return list_; }

  private:
    DWORD64 policy_ = PROCESS_CREATION_MITIGATION_POLICY_IMAGE_LOAD_PREFER_SYSTEM32_ALWAYS_ON;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// CreateProcessW with `startupInfo`, asking for system images first where the system takes it.
// A start with the attribute that fails is made once more without it: a system older than the
// policy refuses the attribute (ERROR_INVALID_PARAMETER or ERROR_NOT_SUPPORTED, depending on the
// version), and should that second start succeed, later starts go without it at once. A start
// that fails both ways fails with the second one's error.
BOOL CreatePreferringSystemImages(wchar_t* application, wchar_t* commandLine, DWORD flags,
                                  wchar_t* directory, const STARTUPINFOW& startupInfo,
                                  PROCESS_INFORMATION& processInfo) {
    const bool preferred = systemTakesPreference.load();
    if (preferred) {
        const PreferSystemImages preference;
        if (preference.List() != nullptr) {
            STARTUPINFOEXW extended{};
            extended.StartupInfo = startupInfo;
            extended.StartupInfo.cb = sizeof(extended);
            extended.lpAttributeList = preference.List();
            if (CreateProcessW(application, commandLine, nullptr, nullptr, FALSE,
                               flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, directory,
                               &extended.StartupInfo, &processInfo)) {
                return TRUE;
            }
        }
    }
    STARTUPINFOW plain = startupInfo;
    const BOOL created = CreateProcessW(application, commandLine, nullptr, nullptr, FALSE, flags,
                                        nullptr, directory, &plain, &processInfo);
    if (created && preferred) {
        systemTakesPreference.store(false);
    }
    return created;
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
    const BOOL created = CreatePreferringSystemImages(applicationBuffer, commandLineBuffer, flags,
                                                      directoryBuffer, startupInfo, processInfo);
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

bool StartsPreferSystemImages() noexcept {
    return systemTakesPreference.load() && PreferSystemImages().List() != nullptr;
}

bool RunProgram(AnsiString programPath, AnsiString parameters, AnsiString workingDirectory) {
    return Start(programPath, parameters, workingDirectory, nullptr) == CheckedStart::Started;
}

CheckedStart RunProgramChecked(AnsiString programPath, AnsiString parameters,
                               AnsiString workingDirectory, const ProcessCheck& accept) {
    return Start(programPath, parameters, workingDirectory, &accept);
}

}  // namespace kestrin
