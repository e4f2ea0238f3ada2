/*
 * Works on a folder by full path, after StillThere has compared what stands at that path with the
 * facts the constructor took from the handle. The check and the step are separate calls; the
 * handle, open without sharing deletion for as long as the object lives, is what keeps the answer
 * true between them. Enter therefore stores the outer object in the inner one, so a chain of
 * entered folders stays held and is released together.
 */
#include <windows.h>

#include <string>
#include <utility>

#include "Platform/Exception.h"
#include "Platform/File/HeldFolder.h"
#include "Platform/File/OpenFile_win.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

// Opens the folder at `path` as itself, held: shared with readers and writers but not with
// deletion, so nobody can rename it, remove it or put something else at its name while it is
// held. Invalid when it is no plain folder. (Under Wine a Unix link to a folder opens as the
// folder it leads to; only its attributes by name tell it for a link.)
FileHandle OpenFolderHeld(const fs::path& path) {
    // Asked by name first, for the sake of the Wine case above; an entry that is a file or missing
    // also ends here.
    if (EntryAt(path) != EntryKind::Folder) {
        return {};
    }
    FileHandle folder(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
    if (!folder) {
        return {};
    }
    // The name may have changed hands since EntryAt looked, so the opened handle is judged once
    // more by its own attributes.
    const FileFacts facts = FactsOf(folder);
    if ((facts.Attributes & kAttributeDirectory) == 0 ||
        (facts.Attributes & kAttributeReparsePoint) != 0) {
        return {};
    }
    return folder;
}

}  // namespace

HeldFolder::HeldFolder(FileHandle handle, fs::path path) noexcept
    : handle_(std::move(handle)), path_(std::move(path)), facts_(FactsOf(handle_)) {}

// Compares identity, not just the name: a new folder made at the same path gives false, and so do
// a missing entry and a link.
bool HeldFolder::StillThere() const noexcept {
    const std::optional<FileFacts> now = FactsAt(path_);
    return now && (now->Attributes & kAttributeReparsePoint) == 0 && IsSameFile(*now, facts_);
}

std::optional<HeldFolder> HeldFolder::Open(const fs::path& path) noexcept {
    try {
        FileHandle handle = OpenFolderHeld(path);
        if (!handle) {
            return std::nullopt;
        }
        return HeldFolder(std::move(handle), path);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<HeldFolder> HeldFolder::Enter(HeldFolder&& outer, const std::wstring& name) noexcept {
    try {
        // The new folder is made by path, so without this check it could land in another folder
        // that took the outer one's place.
        if (!outer.StillThere()) {
            return std::nullopt;
        }
        const fs::path path = outer.path_ / name;
        (void)CreateDirectoryW(path.c_str(), nullptr);
        // CreateDirectoryW fails when the name is taken, which is fine for a plain folder; this
        // open decides, and refuses a file or a link.
        FileHandle handle = OpenFolderHeld(path);
        if (!handle) {
            return std::nullopt;
        }
        HeldFolder folder(std::move(handle), path);
        // Moved last: until here the outer folder is still the caller's, and a failure above
        // leaves it held there.
        folder.outer_ = std::make_unique<HeldFolder>(std::move(outer));
        return folder;
    } catch (...) {
        return std::nullopt;
    }
}

EntryKind HeldFolder::KindOf(const std::wstring& name) const noexcept {
    try {
        return StillThere() ? EntryAt(path_ / name) : EntryKind::None;
    } catch (...) {
        return EntryKind::None;
    }
}

std::optional<std::string> HeldFolder::ReadSoleFile(const std::wstring& name,
                                                    std::size_t maxBytes) const {
    if (!StillThere()) {
        return std::nullopt;
    }
    // Without FILE_FLAG_BACKUP_SEMANTICS Windows opens no folder, so a folder at the name yields
    // an invalid handle.
    const FileHandle file(CreateFileW((path_ / name).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
    return ReadOpenEntry(file, maxBytes, true);
}

bool HeldFolder::Rename(const std::wstring& from, const std::wstring& to) const noexcept {
    try {
        if (!StillThere()) {
            return false;
        }
        // The handle pins the entry: what gets renamed is what was opened here, even if the name
        // changes hands before RenameThrough. A folder does not open with these flags, so the
        // result is false for one.
        const FileHandle entry(CreateFileW((path_ / from).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                           nullptr));
        return entry && RenameThrough(entry, path_ / to);
    } catch (...) {
        return false;
    }
}

bool HeldFolder::Remove(const std::wstring& name) const noexcept {
    try {
        return StillThere() && RemoveEntry(path_ / name);
    } catch (...) {
        return false;
    }
}

NewFile HeldFolder::CreateFresh(const std::wstring& name) const {
    if (!StillThere()) {
        throw EInOutError(L"Cannot create the file: its folder was moved", ERROR_PATH_NOT_FOUND);
    }
    return NewFile::CreateFresh(path_ / name);
}

}  // namespace kestrin
