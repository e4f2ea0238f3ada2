#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/File/File.h"

namespace kestrin {

// A folder held open as itself from the moment it is judged, so that every later step in it
// (reading, renaming, removing, writing a file) happens in that very folder, even when someone
// puts a link or a junction in its place, or in the place of a folder above it, meanwhile.
//
// On Linux each step goes through the folder's descriptor (openat, renameat, unlinkat, mkdirat,
// O_NOFOLLOW). Windows has no such calls: the folder (and each folder it was entered from) is held
// without sharing deletion, so that nobody can rename, remove or replace it while it is held, and
// Windows refuses to rename a folder above one that is open; before each step the path is opened
// again as itself and must still be the held folder (same volume and file identity), else the
// step is not done. Entries are always taken as themselves, never through a link. Move-only.
class HeldFolder {
  public:
    // The folder at `path`, opened as itself: no value when a link, a junction or anything but a
    // plain folder stands there, or it cannot be opened.
    [[nodiscard]] static std::optional<HeldFolder> Open(const std::filesystem::path& path) noexcept;

    // The folder `name` inside this one, as itself, made first when nothing stands there; this
    // folder stays held with it. No value when it cannot be made or is no plain folder.
    [[nodiscard]] static std::optional<HeldFolder> Enter(HeldFolder&& outer,
                                                         const std::wstring& name) noexcept;

    // What stands at `name` in the folder (EntryAt's kinds); None also when the folder no longer
    // stands at its path.
    [[nodiscard]] EntryKind KindOf(const std::wstring& name) const noexcept;

    // The bytes of the plain file `name`, read as itself and only when it has exactly one name
    // (ReadOpenEntry with soleName); no value otherwise. Never raises but std::bad_alloc.
    [[nodiscard]] std::optional<std::string> ReadSoleFile(const std::wstring& name,
                                                          std::size_t maxBytes) const;

    // Renames the entry `from` itself to `to`, replacing what stands there as itself. False when
    // the system refuses or the folder no longer stands at its path.
    [[nodiscard]] bool Rename(const std::wstring& from, const std::wstring& to) const noexcept;

    // Removes the entry `name` as itself (RemoveEntry); true when nothing stands there afterwards.
    [[nodiscard]] bool Remove(const std::wstring& name) const noexcept;

    // NewFile::CreateFresh of `name` in the folder. Raises EInOutError, also when the folder no
    // longer stands at its path.
    [[nodiscard]] NewFile CreateFresh(const std::wstring& name) const;

    [[nodiscard]] const std::filesystem::path& Path() const noexcept { return path_; }

    HeldFolder(HeldFolder&&) noexcept = default;
    HeldFolder& operator=(HeldFolder&&) noexcept = default;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder() = default;

  private:
    HeldFolder(FileHandle handle, std::filesystem::path path) noexcept;

    // Windows: whether the path still leads to the held folder itself.
    [[nodiscard]] bool StillThere() const noexcept;

    FileHandle handle_;
    std::filesystem::path path_;
    FileFacts facts_;
    std::unique_ptr<HeldFolder> outer_;  // the folder this one was entered from, still held
};

}  // namespace kestrin
