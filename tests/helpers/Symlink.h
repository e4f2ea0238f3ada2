#pragma once

#include <filesystem>

namespace kestrin::test {

// Makes a symbolic link at `at` that points to `target`, as an attacker with write access to a
// folder would plant one. Natively a POSIX link; in the Windows build under Wine a Unix link made
// from the Unix side, which Windows programs then see as a plain file (Wine cannot make one
// itself; one whose target is missing it sees as nothing). Fails the calling test (ADD_FAILURE)
// when the link cannot be made.
void MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& at);

// Removes the link at `at` as itself, never what it points at, a link to a folder too (from the
// Unix side under Wine). Fails the calling test when the link stays.
void RemoveSymlink(const std::filesystem::path& at);

// Windows build under Wine only: makes the drive `letter` (as SUBST or a mapped network drive
// would) stand for `folder`, through an entry of the prefix's dosdevices folder. False, with the
// calling test failed, when it cannot; RemoveDriveLetter takes it away again. A drive of that
// letter that the prefix's dosdevices folder already holds is replaced.
bool MakeDriveLetter(wchar_t letter, const std::filesystem::path& folder);
void RemoveDriveLetter(wchar_t letter);

}  // namespace kestrin::test
