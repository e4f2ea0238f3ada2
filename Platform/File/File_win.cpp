#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Platform/Exception.h"
#include "Platform/File/File.h"
#include "Platform/Win32Handle.h"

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

// Clears the read-only attribute of the entry at `path` itself (a link is opened as itself, never
// followed), so that it can be replaced: an old copy left read-only by an earlier version must not
// block every later run. True when the attribute was set and is now clear.
bool ClearReadOnly(const std::filesystem::path& path) {
    const Win32Handle entry(
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILE_BASIC_INFO basic{};
    if (!entry ||
        !GetFileInformationByHandleEx(entry.Get(), FileBasicInfo, &basic, sizeof(basic)) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return false;
    }
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return SetFileInformationByHandle(entry.Get(), FileBasicInfo, &basic, sizeof(basic)) != FALSE;
}

// Renames `from` over `to`, replacing what stands there as itself; a read-only file there is
// made writable first.
bool ReplaceWith(const std::wstring& from, const std::filesystem::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return true;
    }
    return GetLastError() == ERROR_ACCESS_DENIED && ClearReadOnly(to) &&
           MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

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
    {
        const Win32Handle probe(CreateFileW(
            path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!probe) {
            return IsMissing(GetLastError());
        }
    }

    std::wstring sibling;
    if (!Win32Handle(CreateSibling(path, GENERIC_WRITE, sibling))) {
        return false;
    }
    if (!ReplaceWith(sibling, path)) {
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
    NewFile result(file);
    if (!ReplaceWith(sibling, path)) {
        const DWORD code = GetLastError();
        result.handle_.Reset();
        DeleteFileW(sibling.c_str());
        Fail(L"Cannot replace the file", code);
    }
    return result;
}

std::optional<std::string> ReadEntry(const std::filesystem::path& path, std::size_t maxBytes) {
    // Opened as itself: a link or any other reparse point at the name is refused below, never
    // followed to what it names.
    const Win32Handle file(CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !GetFileInformationByHandle(file.Get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        GetFileType(file.Get()) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > maxBytes) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD got = 0;
        if (!ReadFile(file.Get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                      &got, nullptr)) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    bytes.resize(done);
    return bytes;
}

void NewFile::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(size < (1U << 30) ? size : (1U << 30));
        DWORD written = 0;
        if (!WriteFile(handle_.Get(), bytes, chunk, &written, nullptr) || written == 0) {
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
    if (!CloseHandle(handle_.Release())) {
        Fail(L"Cannot close the file", GetLastError());
    }
}

}  // namespace kestrin
