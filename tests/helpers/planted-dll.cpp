// A DLL for tests that stands in for a system library dropped where it does not belong. When any
// process loads it, it creates the file "<its own path>.loaded" (for instance
// "C:\folder\wintrust.dll.loaded"), so a test can tell from the outside that it was loaded, and
// ends that process at once with exit code 3: it exports nothing, so the program would only crash
// later (and a crash under Wine can leave a debugger waiting). It does nothing else.
#include <windows.h>

#include <cwchar>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    constexpr wchar_t kSuffix[] = L".loaded";
    wchar_t marker[MAX_PATH + sizeof(kSuffix) / sizeof(wchar_t)];
    const DWORD n = GetModuleFileNameW(instance, marker, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) {
        return TRUE;
    }
    std::wmemcpy(marker + n, kSuffix, sizeof(kSuffix) / sizeof(wchar_t));
    HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    TerminateProcess(GetCurrentProcess(), 3);
    return FALSE;
}
