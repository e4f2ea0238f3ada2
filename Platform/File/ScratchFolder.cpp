/*
 * Ties a folder on disk to one object: a non-empty path_ means that this object must remove the
 * folder. Make sets it, moves hand it on, and the destructor acts on it.
 */
#include "Platform/File/ScratchFolder.h"

#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>

namespace kestrin {

namespace fs = std::filesystem;

// A moved-from path has no promised value, so it is emptied explicitly; otherwise both objects
// could remove the same folder.
ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())) {}

ScratchFolder& ScratchFolder::operator=(ScratchFolder&& other) noexcept {
    if (this != &other) {
        // Takes over the present folder and removes it at the end of this block, once the new path
        // is in place.
        ScratchFolder old(std::move(*this));
        path_ = std::exchange(other.path_, fs::path());
    }
    return *this;
}

ScratchFolder::~ScratchFolder() {
    if (!path_.empty()) {
        RemoveFolderTree(path_);
    }
}

ScratchFolder ScratchFolder::Make(const std::wstring& prefix, std::error_code& error,
                                  const fs::path& parent) {
    ScratchFolder folder;
    const fs::path base = parent.empty() ? fs::temp_directory_path(error) : parent;
    if (error) {
        return folder;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::uint64_t value = (std::uint64_t{random()} << 32) | random();
        wchar_t name[17];
        // Sixteen digits and the terminator fill the 17 places; a value of 42 gives
        // 000000000000002A.
        std::swprintf(name, sizeof name / sizeof name[0], L"%016llX",
                      static_cast<unsigned long long>(value));
        const fs::path candidate = base / (prefix + name);
        // create_directory reports false for a name that exists: never one prepared by others.
        if (fs::create_directory(candidate, error)) {
            // Set only after creation succeeded, so the destructor never removes a folder that was
            // already there.
            folder.path_ = candidate;
            return folder;
        }
        if (error) {
            return folder;
        }
    }
    // Sixteen taken names leave `error` clear, so it is set here to keep the empty result from
    // looking like success.
    error = std::make_error_code(std::errc::file_exists);
    return folder;
}

}  // namespace kestrin
