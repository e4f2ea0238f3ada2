#pragma once

#include <filesystem>

namespace kestrin::test {

// Makes a symbolic link at `at` that points to `target`, as an attacker with write access to a
// folder would plant one. Natively a POSIX link; in the Windows build under Wine a Unix link made
// from the Unix side, which Windows programs then see as a plain file (Wine cannot make one
// itself). Fails the calling test (ADD_FAILURE) when the link cannot be made.
void MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& at);

}  // namespace kestrin::test
