#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/UniqueHandle.h"
// OsFileTraits: the owner traits of an open file (a Win32 HANDLE or a file descriptor).
#include KESTRIN_FILE_HANDLE_HEADER

namespace kestrin {

// The files that the update run writes (the downloaded program, the marker file) live in the
// program folder, where a link planted by someone else could point anywhere. This layer never
// follows a link at such a path: it only ever replaces or removes the entry itself.
// Errors are EInOutError with the system's error code.

// What stands at a path, links not followed. (Under Wine a Unix symbolic link reads as File.)
enum class EntryKind { None, File, Folder, Link, Other };
[[nodiscard]] EntryKind EntryAt(const std::filesystem::path& path) noexcept;

// Removes whatever stands at `path` as itself, never the target of a link. True when nothing
// stands there afterwards, also when nothing was there. A folder is never removed (false), nor
// an entry that another program holds open or that may not be removed (false). Never raises.
[[nodiscard]] bool RemoveEntry(const std::filesystem::path& path) noexcept;

// The bytes of the plain file at `path`, read as itself: a link, a reparse point, a folder or
// anything but a plain file gives no value, as does a missing file or a read error. At most
// `maxBytes` bytes are read; a longer file gives no value. Never raises but std::bad_alloc.
[[nodiscard]] std::optional<std::string> ReadEntry(const std::filesystem::path& path,
                                                   std::size_t maxBytes);

// A file that this process created new, open for writing. Move-only; the destructor closes it
// (a failure to close is then not reported: call Close to learn of it).
class NewFile {
  public:
    NewFile() = default;

    // Replaces whatever stands at `path` with a new, empty file that this process created
    // exclusively, and opens it for writing. A link at the path is replaced, never written
    // through; a folder is refused. Raises EInOutError.
    [[nodiscard]] static NewFile CreateFresh(const std::filesystem::path& path);

    // Writes every byte straight to the system (no buffering in the runtime). Raises EInOutError;
    // requires an open file.
    void Write(const void* data, std::size_t size);

    // Closes the file; raises EInOutError when the system reports a failure. Does nothing when no
    // file is open.
    void Close();

    [[nodiscard]] bool IsOpen() const noexcept { return handle_.Valid(); }

  private:
    explicit NewFile(OsFileTraits::Handle handle) noexcept : handle_(handle) {}

    UniqueHandle<OsFileTraits> handle_;
};

}  // namespace kestrin
