#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "Platform/File/FileIdentity.h"
#include "Platform/UniqueHandle.h"
// FileTraits: the owner traits of an open file (a Win32 HANDLE or a file descriptor).
#include KESTRIN_FILE_HANDLE_HEADER

namespace kestrin {

// The owner of an open file.
using FileHandle = UniqueHandle<FileTraits>;

// The files that the update run writes (the downloaded program, the marker file) live in the
// program folder, where a link planted by someone else could point anywhere. This layer never
// follows a link at such a path: it only ever replaces or removes the entry itself.
// Errors are EInOutError with the system's error code.

// What stands at a path, links not followed. (Under Wine a Unix symbolic link reads as File.)
enum class EntryKind { None, File, Folder, Link, Other };
[[nodiscard]] EntryKind EntryAt(const std::filesystem::path& path) noexcept;

// What the system says of the entry at `path` itself (a link is not followed); no value when
// nothing stands there or it cannot be opened.
[[nodiscard]] std::optional<FileFacts> FactsAt(const std::filesystem::path& path) noexcept;

// Makes a new, empty file at `path`, open for writing (on Windows with delete access as well, so
// that it can be renamed or removed through the handle) and shared with readers only: nobody else
// may write, rename or delete it while it is open. Never follows a link: anything that stands at
// the path, a link included (also one whose target does not exist, which the system would
// otherwise create wherever it points), makes the call fail. Invalid when nothing was made; the
// system's last error (GetLastError or errno) then says why, "exists" when something stood there.
// This is how every file of this layer is made.
[[nodiscard]] FileHandle CreateNewFile(const std::filesystem::path& path) noexcept;

// What the system says of the open file `file` (identities, attributes, reparse tag); what the
// system does not give stays unset. The file must be open with the right to read attributes.
[[nodiscard]] FileFacts FactsOf(const FileHandle& file) noexcept;

// Removes what runs of this program left beside `path` of the temporary names that
// NewFile::CreateFresh and RemoveEntry make there, `<name>.~<process>-<number>.tmp` (a run killed
// between making such a name and renaming it leaves one): entries of exactly that form and no
// other, each removed as itself (RemoveEntry), so a link is removed and never followed, and a
// name that a running process still holds stays. Never raises.
void RemoveLeftoverSiblings(const std::filesystem::path& path) noexcept;

// Removes whatever stands at `path` as itself, never the target of a link. True when nothing
// stands there afterwards, also when nothing was there. A folder is never removed (false), nor
// an entry that another program holds open or that may not be removed (false). Never raises.
[[nodiscard]] bool RemoveEntry(const std::filesystem::path& path) noexcept;

// Whether another program holds the entry at `path` open so that it cannot be removed now: on
// Windows, opened without sharing deletion (as a download or a running program holds its file).
// False when nothing stands there, for a folder, for an entry that this user may not remove, and
// always on POSIX, where an open file can be removed. Changes nothing. Never raises.
[[nodiscard]] bool IsHeldOpen(const std::filesystem::path& path) noexcept;

// The bytes of the plain file at `path`, read as itself: a link, a reparse point, a folder or
// anything but a plain file gives no value, as does a missing file or a read error. At most
// `maxBytes` bytes are read; a longer file gives no value. Never raises but std::bad_alloc.
[[nodiscard]] std::optional<std::string> ReadEntry(const std::filesystem::path& path,
                                                   std::size_t maxBytes);

// The bytes of the open file `file` by ReadEntry's rules (a plain file, at most `maxBytes`); with
// `soleName`, only when the file has exactly one name: a hard link's other name may be a file of
// someone else's, whose contents must not be copied where this program writes. Never raises but
// std::bad_alloc.
[[nodiscard]] std::optional<std::string> ReadOpenEntry(const FileHandle& file, std::size_t maxBytes,
                                                       bool soleName);

class HeldFolder;

// A file that this process created new, open for writing. Move-only; the destructor closes it
// (a failure to close is then not reported: call Close to learn of it).
class NewFile {
  public:
    NewFile() = default;

    // Replaces whatever stands at `path` with a new, empty file that this process created
    // exclusively (CreateNewFile), and opens it for writing; nobody else may write, rename or
    // delete it while it is open. A link at the path is replaced, never written through; a folder
    // is refused. Raises EInOutError.
    [[nodiscard]] static NewFile CreateFresh(const std::filesystem::path& path);

    // Writes every byte straight to the system (no buffering in the runtime). Raises EInOutError;
    // requires an open file.
    void Write(const void* data, std::size_t size);

    // Closes the file; raises EInOutError when the system reports a failure. Does nothing when no
    // file is open.
    void Close();

    [[nodiscard]] bool IsOpen() const noexcept { return handle_.Valid(); }

    // The identity of the file written (FactsOf); requires an open file. Whoever checks the file
    // later by its name compares this, so that a file put in its place is not taken for it.
    [[nodiscard]] FileFacts Facts() const noexcept { return FactsOf(handle_); }

  private:
    friend class HeldFolder;  // makes its files relative to the folder it holds
    explicit NewFile(FileHandle handle) noexcept : handle_(std::move(handle)) {}

    FileHandle handle_;
};

}  // namespace kestrin
