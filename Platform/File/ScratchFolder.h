#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace kestrin {

// Removes the folder at `folder` and everything in it, each entry as itself: a link (a symbolic
// link, a junction, any reparse point) is removed as a link and never descended into, so nothing
// outside the folder is ever removed, whatever was planted inside it while it stood. A folder is
// held while it is walked, so that nobody can put a link in its place meanwhile. What cannot be
// removed (a file held open without sharing deletion, an entry deeper than 64 folders) stays, and
// so do the folders around it. Never raises.
void RemoveFolderTree(const std::filesystem::path& folder) noexcept;

// A folder that this process made new under a random name in the user's temporary folder (or in
// a given parent), removed with what it holds when the object goes. Used by UpdateCheck for its
// download and by the tests for their program folders.
//
// The removal is RemoveFolderTree's: links planted inside are removed as links, never followed.
// Move-only.
class ScratchFolder {
  public:
    ScratchFolder() = default;
    ScratchFolder(ScratchFolder&& other) noexcept;
    ScratchFolder& operator=(ScratchFolder&& other) noexcept;
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder();

    // Makes the folder `prefix` + 16 random hex digits in `parent` (empty: the temporary folder).
    // The folder must not exist yet, so it is never one that someone else prepared. No value in
    // Path() and the system's error in `error` when it cannot be made.
    [[nodiscard]] static ScratchFolder Make(const std::wstring& prefix, std::error_code& error,
                                            const std::filesystem::path& parent = {});

    // The folder; empty when none was made.
    [[nodiscard]] const std::filesystem::path& Path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace kestrin
