#pragma once

namespace kestrin {

// The files of the suite's program directory that the updater reads, writes or fetches, each
// named here once.

// The deployment's settings (see LoadSettings).
inline constexpr wchar_t kSettingsFileName[] = L"Update.ini";

// The marker of the remembered data-connection mode (see RememberedPassive).
inline constexpr wchar_t kPassiveMarkerFileName[] = L"TIdFTP-Last-Passive.txt";

// The update program: its name in the server's updates folder and in the program directory.
inline constexpr wchar_t kUpdateContractorFileName[] = L"UpdateContractor.exe";

}  // namespace kestrin
