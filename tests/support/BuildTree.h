#pragma once

// Where a test program under Wine finds what the build made: its own folder (the build's bin
// folder) and the build tree above it. Windows only.
#include <windows.h>

#include <filesystem>
#include <string>

namespace kestrin::test {

// The folder of the running test program (the build's bin folder).
inline std::filesystem::path ThisProgramFolder() {
    wchar_t buffer[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
    return std::filesystem::path(std::wstring(buffer, n)).parent_path();
}

// The build tree: signing material in "signing", the servers' state in "<set>-servers".
inline std::filesystem::path BuildFolder() {
    return ThisProgramFolder().parent_path();
}

}  // namespace kestrin::test
