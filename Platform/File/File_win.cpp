#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Exception.h"
#include "Platform/File/File.h"
#include "Platform/File/OpenFile_win.h"
#include "Platform/File/Siblings.h"

// Under Wine a Unix symbolic link in a folder looks like a plain file, and deleting it deletes
// its target while the link stays. Renaming a file over a path, though, replaces whatever stands
// there (link or file) without touching a link's target, on Windows and under Wine alike. So
// entries are replaced by a file of our own, made new beside them, before anything is deleted
// or written; the renaming and deleting are done through that file's handle.

namespace kestrin {
namespace {

[[noreturn]] void Fail(const wchar_t* what, DWORD code) {
    throw EInOutError(std::wstring(what) + L" (error " + std::to_wstring(code) + L")", code);
}

// Makes a new empty file beside `path` under a name that nothing else uses.
FileHandle CreateSibling(const std::filesystem::path& path) {
    static std::atomic<std::uint32_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        FileHandle file = CreateNewFile(SiblingName(path, GetCurrentProcessId(), counter++));
        if (file || GetLastError() != ERROR_FILE_EXISTS) {
            return file;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return {};
}

bool IsMissing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Opens the entry at `path` itself (a link is opened as itself, never followed), sharing
// everything, so that nobody's use of it is disturbed.
FileHandle OpenEntry(const std::filesystem::path& path, DWORD access) {
    return FileHandle(CreateFileW(
        path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// A read-only attribute cleared on an entry, to be put back should the entry stay.
struct ClearedReadOnly {
    FileFacts Entry;
    DWORD Attributes = 0;
};

// Clears the read-only attribute of the entry at `path` itself, so that it can be replaced: an old
// copy left read-only by an earlier version must not block every later run. An entry with more
// than one name is left alone: its attribute is the file's, and clearing it would change a file
// that is also reached by a name elsewhere, which this run must not touch.
std::optional<ClearedReadOnly> ClearReadOnly(const std::filesystem::path& path) {
    const FileHandle entry = OpenEntry(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_BASIC_INFO basic{};
    if (!entry || !GetFileInformationByHandle(entry.Get(), &information) ||
        information.nNumberOfLinks != 1 ||
        !GetFileInformationByHandleEx(entry.Get(), FileBasicInfo, &basic, sizeof(basic)) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return std::nullopt;
    }
    const ClearedReadOnly cleared{FactsOf(entry), basic.FileAttributes};
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) {
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    if (!SetFileInformationByHandle(entry.Get(), FileBasicInfo, &basic, sizeof(basic))) {
        return std::nullopt;
    }
    return cleared;
}

// Puts the attributes of `cleared` back on the entry at `path`, if it is still that file.
void RestoreReadOnly(const std::filesystem::path& path, const ClearedReadOnly& cleared) {
    const FileHandle entry = OpenEntry(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    FILE_BASIC_INFO basic{};
    if (!entry || !IsSameFile(FactsOf(entry), cleared.Entry) ||
        !GetFileInformationByHandleEx(entry.Get(), FileBasicInfo, &basic, sizeof(basic))) {
        return;
    }
    basic.FileAttributes = cleared.Attributes;
    (void)SetFileInformationByHandle(entry.Get(), FileBasicInfo, &basic, sizeof(basic));
}

// Renames the open file `file` over `to`, replacing what stands there as itself; a read-only file
// there is made writable first, and read-only again should the rename still fail.
bool ReplaceWith(const FileHandle& file, const std::filesystem::path& to) {
    if (RenameThrough(file, to)) {
        return true;
    }
    if (GetLastError() != ERROR_ACCESS_DENIED) {
        return false;
    }
    const std::optional<ClearedReadOnly> cleared = ClearReadOnly(to);
    if (!cleared) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (RenameThrough(file, to)) {
        return true;
    }
    const DWORD code = GetLastError();
    RestoreReadOnly(to, *cleared);
    SetLastError(code);
    return false;
}

}  // namespace

std::optional<FileFacts> FactsAt(const std::filesystem::path& path) noexcept {
    const FileHandle entry = OpenEntry(path, FILE_READ_ATTRIBUTES);
    if (!entry) {
        return std::nullopt;
    }
    return FactsOf(entry);
}

FileHandle CreateNewFile(const std::filesystem::path& path) noexcept {
    // FILE_FLAG_OPEN_REPARSE_POINT: with CREATE_NEW a link at the name, even a dangling one,
    // counts as existing. Without it the system follows the link and creates its target,
    // wherever that is.
    // FILE_SHARE_READ only: nobody may write, rename or delete the file while we hold it, so the
    // file we wrote is the file that is later checked (the caller keeps its identity).
    return FileHandle(CreateFileW(path.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

FileFacts FactsOf(const FileHandle& file) noexcept {
    FileFacts facts;
    FILE_ID_INFO wide{};
    if (GetFileInformationByHandleEx(file.Get(), FileIdInfo, &wide, sizeof(wide))) {
        FileFacts::WideId id;
        id.Volume = wide.VolumeSerialNumber;
        static_assert(sizeof(wide.FileId.Identifier) == sizeof(id.File));
        std::memcpy(id.File.data(), wide.FileId.Identifier, id.File.size());
        facts.Wide = id;
    }
    BY_HANDLE_FILE_INFORMATION narrow{};
    if (GetFileInformationByHandle(file.Get(), &narrow)) {
        facts.Narrow = FileFacts::NarrowId{
            narrow.dwVolumeSerialNumber,
            (std::uint64_t{narrow.nFileIndexHigh} << 32) | narrow.nFileIndexLow};
        facts.Attributes = narrow.dwFileAttributes;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(file.Get(), FileAttributeTagInfo, &tag, sizeof(tag))) {
        facts.Attributes = tag.FileAttributes;
        facts.ReparseTag = tag.ReparseTag;
    } else if ((facts.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A reparse point whose tag cannot be read is taken for a link.
        facts.ReparseTag = kReparseTagNameSurrogate;
    }
    return facts;
}

bool RenameThrough(const FileHandle& file, const std::filesystem::path& target) {
    // The name ends in a NUL that the length does not count.
    const std::wstring& name = target.native();
    const std::size_t nameBytes = name.size() * sizeof(wchar_t);
    std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, name.c_str(), nameBytes + sizeof(wchar_t));
    return SetFileInformationByHandle(file.Get(), FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size())) != FALSE;
}

bool DeleteThrough(const FileHandle& file) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition,
                                      sizeof(disposition)) != FALSE;
}

bool RemoveIfSame(const std::filesystem::path& path, const FileFacts& facts) noexcept {
    const FileHandle entry = OpenEntry(path, DELETE | FILE_READ_ATTRIBUTES);
    return entry && IsSameFile(FactsOf(entry), facts) && DeleteThrough(entry);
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
    {
        const FileHandle probe(CreateFileW(
            path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!probe) {
            return IsMissing(GetLastError());
        }
    }

    const FileHandle sibling = CreateSibling(path);
    if (!sibling) {
        return false;
    }
    // Whether or not it now stands at the path, our own empty file goes when its handle closes.
    const bool replaced = ReplaceWith(sibling, path);
    return DeleteThrough(sibling) && replaced;
}

bool IsHeldOpen(const std::filesystem::path& path) noexcept {
    // Asking for delete access tells, and gives it back at once.
    const FileHandle probe(
        CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return !probe && GetLastError() == ERROR_SHARING_VIOLATION;
}

NewFile NewFile::CreateFresh(const std::filesystem::path& path) {
    if (EntryAt(path) == EntryKind::Folder) {
        Fail(L"Cannot create the file: a folder stands at its path", ERROR_DIRECTORY);
    }
    FileHandle file = CreateSibling(path);
    if (!file) {
        Fail(L"Cannot create the file", GetLastError());
    }
    if (!ReplaceWith(file, path)) {
        const DWORD code = GetLastError();
        (void)DeleteThrough(file);
        Fail(L"Cannot replace the file", code);
    }
    return NewFile(std::move(file));
}

std::optional<std::string> ReadOpenEntry(const FileHandle& file, std::size_t maxBytes,
                                         bool soleName) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !GetFileInformationByHandle(file.Get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        GetFileType(file.Get()) != FILE_TYPE_DISK || (soleName && info.nNumberOfLinks != 1)) {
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

std::optional<std::string> ReadEntry(const std::filesystem::path& path, std::size_t maxBytes) {
    // Opened as itself: a link or any other reparse point at the name is refused by
    // ReadOpenEntry, never followed to what it names.
    const FileHandle file(CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return ReadOpenEntry(file, maxBytes, false);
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
