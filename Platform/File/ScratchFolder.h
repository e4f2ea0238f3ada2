#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace kestrin {

// A folder that this process made new under a random name in the user's temporary folder (or in
// a given parent), removed with what it holds when the object goes. Used by UpdateCheck for its
// download and by the tests for their program folders.
//
// What the removal cannot promise: a file that another process holds open without sharing
// deletion stays (on Windows), and so does the folder around it; the removal never raises.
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
