#pragma once

#include <optional>
#include <string>

#include "Platform/UniqueHandle.h"

namespace kestrin {

// Owns a Win32 file HANDLE (stored as void*, so this header needs no <windows.h>).
struct FileHandleTraits {
    using Handle = void*;
    static Handle Invalid() noexcept { return reinterpret_cast<void*>(static_cast<intptr_t>(-1)); }
    static void Close(Handle handle) noexcept;
};
using FileHandle = UniqueHandle<FileHandleTraits>;

// Opens an existing program file for reading while denying every writer and its deletion or
// renaming to everyone else (share mode: read only), so that the file cannot change between
// the check of its signature and its start. Invalid when it cannot be opened. Windows only.
[[nodiscard]] FileHandle OpenProgramFileLocked(const std::wstring& path);

// Checks the Authenticode signature of the open program file `file` (whose path is `path`) with
// the system's trust verification for signed program files: no user interface, no revocation
// check and no URL retrieval beyond the local cache. Returns the simple display name of the
// signer's certificate when the signature is valid; nothing when it is missing or invalid or the
// check fails. Windows only.
[[nodiscard]] std::optional<std::wstring> VerifiedSigner(void* file, const std::wstring& path);

// True when the file carries a valid signature whose signer's simple display name equals
// `publisher` exactly. An empty publisher matches nothing. Windows only.
[[nodiscard]] bool IsSignedBy(void* file, const std::wstring& path, const std::wstring& publisher);

}  // namespace kestrin
