// RemoveFolderTree on Windows. Each folder is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT)
// and held without sharing deletion while its entries go: nobody can rename it or put a junction
// at its name meanwhile (nor rename a folder above it, which Windows refuses while something
// inside is open), so the names built from its path lead into it alone. It is listed through that
// handle, and removed through it once empty. A link is removed as a link and never walked into.
//
// Under Wine a Unix link to a folder lists as a folder with the reparse attribute but opens as
// its target, and one to a file lists and opens as the file, whose deletion deletes the target.
// So what the listing calls a link is only descended into never; a link whose handle is not the
// link itself, and every file, is removed by RemoveEntry, which puts a file of our own at the
// name and deletes that.
#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/File/OpenFile_win.h"
#include "Platform/File/ScratchFolder.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxDepth = 64;

struct Entry {
    std::wstring Name;
    DWORD Attributes = 0;
};

FileHandle OpenAsItself(const fs::path& path, DWORD access, DWORD share) {
    return FileHandle(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
}

bool IsPlainFolder(const FileFacts& facts) {
    return (facts.Attributes & kAttributeDirectory) != 0 &&
           (facts.Attributes & kAttributeReparsePoint) == 0;
}

// The entries of the open folder `folder`, but "." and "..".
std::vector<Entry> EntriesOf(const FileHandle& folder) {
    std::vector<Entry> entries;
    alignas(8) std::byte buffer[16 * 1024];
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (GetFileInformationByHandleEx(folder.Get(), kind, buffer, sizeof(buffer))) {
        kind = FileIdBothDirectoryInfo;
        std::size_t at = 0;
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
            const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                entries.push_back(Entry{name, info->FileAttributes});
            }
            if (info->NextEntryOffset == 0) {
                break;
            }
            at += info->NextEntryOffset;
        }
    }
    return entries;
}

// Removes the link at `path` as a link.
void RemoveLink(const fs::path& path) {
    {
        const FileHandle link =
            OpenAsItself(path, DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        if (link && (FactsOf(link).Attributes & kAttributeReparsePoint) != 0) {
            (void)DeleteThrough(link);
            return;
        }
    }
    // The system opened what the link leads to: deleting through that handle would delete the
    // target. The name is replaced by a file of our own instead, which then goes.
    (void)RemoveEntry(path);
}

void RemoveTree(const fs::path& path, int depth) {
    const FileHandle folder =
        OpenAsItself(path, FILE_LIST_DIRECTORY | DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!folder) {
        return;
    }
    if (!IsPlainFolder(FactsOf(folder))) {
        // Something else stands at the name now (a junction put there, say): removed as itself.
        RemoveLink(path);
        return;
    }
    for (const Entry& entry : EntriesOf(folder)) {
        const fs::path inner = path / entry.Name;
        if ((entry.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            RemoveLink(inner);
        } else if ((entry.Attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if (depth < kMaxDepth) {
                RemoveTree(inner, depth + 1);
            }
        } else {
            (void)RemoveEntry(inner);
        }
    }
    // Gone when the handle closes, if it is empty by then.
    (void)DeleteThrough(folder);
}

}  // namespace

void RemoveFolderTree(const fs::path& folder) noexcept {
    try {
        RemoveTree(folder, 1);
    } catch (...) {
        // Out of memory: what is left stays.
    }
}

}  // namespace kestrin
