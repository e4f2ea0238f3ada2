#include <windows.h>

#include <atomic>
#include <string>

#include "Platform/Exception.h"
#include "Platform/File/File.h"

// Under Wine a Unix symbolic link in a folder looks like a plain file, and deleting it deletes
// its target while the link stays. Renaming a file over a path, though, replaces whatever stands
// there (link or file) without touching a link's target, on Windows and under Wine alike. So
// entries are replaced by a file of our own, made new beside them, before anything is deleted
// or written.

namespace kestrin {
namespace {

[[noreturn]] void Fail(const wchar_t* what, DWORD code) {
    throw EInOutError(std::wstring(what) + L" (error " + std::to_wstring(code) + L")", code);
}

HANDLE Win32(OsFileTraits::Handle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// A name beside `path` that nothing else uses: the caller creates it with CREATE_NEW and tries
// another when it exists.
std::wstring SiblingName(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    return path.native() + L".~" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter++) + L".tmp";
}

// Creates a new empty file beside `path` with `access`; its name goes to `name`.
HANDLE CreateSibling(const std::filesystem::path& path, DWORD access, std::wstring& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = SiblingName(path);
        // FILE_SHARE_DELETE lets the file be renamed over `path` while this handle is open.
        HANDLE file = CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            return file;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

bool IsMissing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

}  // namespace

void OsFileTraits::Close(Handle handle) noexcept {
    CloseHandle(Win32(handle));
}

EntryKind EntryAt(const std::filesystem::path& path) noexcept {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return EntryKind::None;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return EntryKind::Link;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EntryKind::Folder;
    }
    return EntryKind::File;
}

bool RemoveEntry(const std::filesystem::path& path) noexcept {
    const EntryKind kind = EntryAt(path);
    if (kind == EntryKind::None) {
        return IsMissing(GetLastError());
    }
    if (kind == EntryKind::Folder) {
        return false;
    }
    // A file that a running program holds open without sharing deletion stays: asking for
    // delete access tells, without changing anything.
    HANDLE probe =
        CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return IsMissing(GetLastError());
    }
    CloseHandle(probe);

    std::wstring sibling;
    HANDLE file = CreateSibling(path, GENERIC_WRITE, sibling);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(file);
    if (!MoveFileExW(sibling.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(sibling.c_str());
        return false;
    }
    // What stands at the path now is our own empty file.
    return DeleteFileW(path.c_str()) != 0 || IsMissing(GetLastError());
}

NewFile NewFile::CreateFresh(const std::filesystem::path& path) {
    if (EntryAt(path) == EntryKind::Folder) {
        Fail(L"Cannot create the file: a folder stands at its path", ERROR_DIRECTORY);
    }
    std::wstring sibling;
    HANDLE file = CreateSibling(path, GENERIC_WRITE | DELETE, sibling);
    if (file == INVALID_HANDLE_VALUE) {
        Fail(L"Cannot create the file", GetLastError());
    }
    NewFile result(reinterpret_cast<OsFileTraits::Handle>(file));
    if (!MoveFileExW(sibling.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD code = GetLastError();
        result.handle_.Reset();
        DeleteFileW(sibling.c_str());
        Fail(L"Cannot replace the file", code);
    }
    return result;
}

void NewFile::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(size < (1U << 30) ? size : (1U << 30));
        DWORD written = 0;
        if (!WriteFile(Win32(handle_.Get()), bytes, chunk, &written, nullptr) || written == 0) {
            Fail(L"Cannot write the file", GetLastError());
        }
        bytes += written;
        size -= written;
    }
}

void NewFile::Close() {
    if (!handle_.Valid()) {
        return;
    }
    if (!CloseHandle(Win32(handle_.Release()))) {
        Fail(L"Cannot close the file", GetLastError());
    }
}

}  // namespace kestrin
