#pragma once

#include <windows.h>

#include "Platform/UniqueHandle.h"

namespace kestrin {

// Traits of a Win32 kernel handle (file, process, thread, ...). Win32 says "no handle" in two
// ways: CreateFileW returns INVALID_HANDLE_VALUE, most other calls return null. Both own nothing
// here, so one owner serves every kernel handle and a failed call is never closed by mistake.
// Windows only.
struct Win32HandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() noexcept { return nullptr; }
    static bool IsValid(Handle handle) noexcept {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    static void Close(Handle handle) noexcept { ::CloseHandle(handle); }
};

// A move-only owner of a Win32 kernel handle; closes it on destruction.
using Win32Handle = UniqueHandle<Win32HandleTraits>;

}  // namespace kestrin
