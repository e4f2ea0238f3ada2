// RemoveFolderTree on Linux: every step relative to a folder held open (openat, unlinkat), and
// O_NOFOLLOW wherever a name is opened, so a link met anywhere is removed as itself.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/File/ScratchFolder.h"

namespace kestrin {
namespace {

constexpr int kMaxDepth = 64;

// The names in the open folder `folder`, but "." and "..".
std::vector<std::string> NamesIn(int folder) {
    std::vector<std::string> names;
    const int listing = dup(folder);
    if (listing < 0) {
        return names;
    }
    DIR* directory = fdopendir(listing);
    if (directory == nullptr) {
        ::close(listing);
        return names;
    }
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(directory);
    return names;
}

// Removes what the open folder `folder` holds.
void RemoveContents(int folder, int depth) {
    for (const std::string& name : NamesIn(folder)) {
        // A folder itself, never one that a link leads to: a link (ELOOP) or anything but a
        // folder (ENOTDIR) is unlinked as itself.
        const FileHandle inner(
            openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner) {
            if (depth < kMaxDepth) {
                RemoveContents(inner.Get(), depth + 1);
            }
            (void)unlinkat(folder, name.c_str(), AT_REMOVEDIR);
        } else {
            (void)unlinkat(folder, name.c_str(), 0);
        }
    }
}

}  // namespace

void RemoveFolderTree(const std::filesystem::path& folder) noexcept {
    try {
        const std::filesystem::path parentPath =
            folder.has_parent_path() ? folder.parent_path() : std::filesystem::path(".");
        const std::string name = folder.filename().string();
        const FileHandle parent(open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent || name.empty()) {
            return;
        }
        const FileHandle root(
            openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root) {
            // A link put at the folder's name is removed as itself.
            (void)unlinkat(parent.Get(), name.c_str(), 0);
            return;
        }
        RemoveContents(root.Get(), 1);
        (void)unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR);
    } catch (...) {
        // Out of memory: what is left stays.
    }
}

}  // namespace kestrin
