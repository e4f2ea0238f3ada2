#pragma once

// What is done through an open file on Windows, rather than by its name: the name may meanwhile
// stand for another file, the handle cannot. Windows only.
#include <filesystem>

#include "Platform/File/File.h"
#include "Platform/File/FileIdentity.h"

namespace kestrin {

// Renames the open file `file` (open with delete access) to `target`, replacing what stands there
// as itself (a file, or a link: never what it points at). Never clears a read-only attribute.
// False with the system's error code in GetLastError when the system refuses.
[[nodiscard]] bool RenameThrough(const FileHandle& file, const std::filesystem::path& target);

// Marks the open file `file` (open with delete access) for deletion when its last handle closes,
// whatever its name is by then. False with the system's error in GetLastError when refused.
[[nodiscard]] bool DeleteThrough(const FileHandle& file);

// Removes the entry at `path`, opened as itself (a link is never followed), only when it is the
// file that `facts` describes (IsSameFile), so that a file of the same name that this process did
// not make is never removed. True when it was removed.
[[nodiscard]] bool RemoveIfSame(const std::filesystem::path& path, const FileFacts& facts) noexcept;

}  // namespace kestrin
