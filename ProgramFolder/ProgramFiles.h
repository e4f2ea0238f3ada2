#pragma once

namespace kestrin {

// The files of the suite's program directory that the updater reads, writes or fetches, each
// named here once. Constants only, including nothing: the firewall names the update program and
// the run names them all, so they sit below both.

// The deployment's settings (see LoadSettings).
inline constexpr wchar_t kSettingsFileName[] = L"Update.ini";

// The marker of the remembered data-connection mode (see RememberedPassive).
inline constexpr wchar_t kPassiveMarkerFileName[] = L"TIdFTP-Last-Passive.txt";

// The highest version of the update program that this program folder has handed over to, written
// as "a.b.c.d\r\n" (see RememberedVersion): an older one is never started again.
inline constexpr wchar_t kRememberedVersionFileName[] = L"UpdateContractor-Version.txt";

// The update program: its name in the server's updates folder and in the program directory.
inline constexpr wchar_t kUpdateContractorFileName[] = L"UpdateContractor.exe";

// The download of the update program, beside it: a name that is never started. The file is
// verified under this name and only then put in place as kUpdateContractorFileName, so a run cut
// off at any moment leaves nothing unverified under the runnable name.
inline constexpr wchar_t kDownloadFileName[] = L"UpdateContractor.exe.part";

// The working directory of the started update program, in the program directory.
inline constexpr wchar_t kUserFolderName[] = L"User";

}  // namespace kestrin
