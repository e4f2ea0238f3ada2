#pragma once

#include <windows.h>

#include "Platform/UniqueHandle.h"

namespace kestrin {

// Traits of a Win32 kernel handle of one kind (`Kind` is a tag that only tells the kinds apart, so
// that a token can never be passed where a process is expected). Win32 says "no handle" in two
// ways: CreateFileW returns INVALID_HANDLE_VALUE, most other calls return null. Both own nothing
// here, so a failed call is never closed by mistake. Windows only.
template <typename Kind>
struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle Invalid() noexcept { return nullptr; }
    static bool IsValid(Handle handle) noexcept {
        return handle != nullptr && handle != INVALID_HANDLE_VALUE;
    }
    static void Close(Handle handle) noexcept { ::CloseHandle(handle); }
};

// The owner of a process (PROCESS_INFORMATION::hProcess, OpenProcess).
using ProcessHandle = UniqueHandle<KernelHandleTraits<struct ProcessKind>>;
// The owner of a thread (PROCESS_INFORMATION::hThread).
using ThreadHandle = UniqueHandle<KernelHandleTraits<struct ThreadKind>>;
// The owner of an access token (OpenProcessToken).
using TokenHandle = UniqueHandle<KernelHandleTraits<struct TokenKind>>;
// The owner of an open file, a pipe end included, is FileHandle (Platform/File/File.h).

}  // namespace kestrin
