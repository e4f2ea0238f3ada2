#pragma once

// A test's scratch folder: a ScratchFolder, or a failed test when none can be made.
#include <filesystem>
#include <string>
#include <system_error>

#include "Platform/File/ScratchFolder.h"

namespace kestrin::test {

// A new ScratchFolder named `prefix` and random digits in the temporary folder (or in `parent`,
// made first if need be). Throws std::system_error, which fails the test, when it cannot be made.
inline ScratchFolder NewScratchFolder(const std::wstring& prefix,
                                      const std::filesystem::path& parent = {}) {
    std::error_code error;
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, error);
    }
    ScratchFolder folder = ScratchFolder::Make(prefix, error, parent);
    if (error) {
        throw std::system_error(error, "no scratch folder");
    }
    return folder;
}

}  // namespace kestrin::test
