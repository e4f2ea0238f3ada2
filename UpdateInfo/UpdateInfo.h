#pragma once

#include <filesystem>
#include <string>

#include "Platform/Ftp/FtpClient.h"

namespace kestrin {

// The deployment's settings. Never shown or logged.
struct Settings {
    std::wstring ServerAddress, ServerUser, ServerPassword, ServerSite, UpdatePublisher;
};

inline constexpr int ServerPort = 21;
inline constexpr int ServerTimeout = 15000;
inline constexpr wchar_t kSettingsFileName[] = L"Update.ini";
inline constexpr wchar_t kPassiveMarkerFileName[] = L"TIdFTP-Last-Passive.txt";

// Reads [Settings] of the UTF-8 (optional BOM) file; a missing file or key gives empty text.
// Never raises; reads at most a bounded prefix of the file.
[[nodiscard]] Settings LoadSettings(const std::filesystem::path& settingsFile);

// Puts the server settings, port 21 and the 15000 ms time-outs into the client. Connects nothing.
void ConfigureUpdateServer(FtpClient& IdFTP, const Settings& settings);

// Connects and logs in, first in the remembered mode, then once in the other; remembers the mode
// of the attempt that succeeded. True when the client is connected. Never raises.
// markerFile: the program directory + kPassiveMarkerFileName (the caller builds it from SoftDir).
[[nodiscard]] bool ConnectUpdateServer(FtpClient& IdFTP, const std::filesystem::path& markerFile);

// Ends the connection with QUIT when the client is connected; otherwise does nothing.
void DisconnectUpdateServer(FtpClient& IdFTP);

// ServerSite followed by "/Updates/".
[[nodiscard]] std::wstring UpdatesFolder(const Settings& settings);

// Passive := the marker file does not exist. Never raises.
void LoadPassiveMode(FtpClient& IdFTP, const std::filesystem::path& markerFile);

// Records the mode in force: deletes the marker when passive, writes "TIdFTP.Passive=False\r\n"
// when active. Every failure is swallowed.
void SavePassiveMode(const FtpClient& IdFTP, const std::filesystem::path& markerFile);

}  // namespace kestrin
