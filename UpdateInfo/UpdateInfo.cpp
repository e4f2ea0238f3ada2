#include "UpdateInfo/UpdateInfo.h"

#include <fstream>
#include <string_view>
#include <system_error>

#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

// A settings file is a few hundred bytes; reading at most this much bounds the memory that a
// hostile or damaged file can take.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

constexpr std::string_view kMarkerContent = "TIdFTP.Passive=False\r\n";

std::string_view Trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z') {
            x = static_cast<char>(x - 'a' + 'A');
        }
        if (y >= 'a' && y <= 'z') {
            y = static_cast<char>(y - 'a' + 'A');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

}  // namespace

Settings LoadSettings(const std::filesystem::path& settingsFile) {
    Settings settings;
    std::string content;
    bool truncated = false;
    try {
        std::ifstream file(settingsFile, std::ios::binary);
        if (!file) {
            return settings;
        }
        content.resize(kMaxSettingsBytes + 1);
        file.read(content.data(), static_cast<std::streamsize>(content.size()));
        content.resize(static_cast<std::size_t>(file.gcount()));
        if (content.size() > kMaxSettingsBytes) {
            content.resize(kMaxSettingsBytes);
            truncated = true;
        }
    } catch (...) {
        return settings;
    }
    std::string_view rest = content;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") {
        rest.remove_prefix(3);
    }
    if (truncated) {
        // The last line may have been cut in the middle: a cut value is not a value.
        const std::size_t lastBreak = rest.find_last_of('\n');
        rest = lastBreak == std::string_view::npos ? std::string_view() : rest.substr(0, lastBreak);
    }

    struct Key {
        std::string_view Name;
        std::wstring* Value;
        bool Seen;
    };
    Key keys[] = {
        {"ServerAddress", &settings.ServerAddress, false},
        {"ServerUser", &settings.ServerUser, false},
        {"ServerPassword", &settings.ServerPassword, false},
        {"ServerSite", &settings.ServerSite, false},
        {"UpdatePublisher", &settings.UpdatePublisher, false},
    };
    bool inSettings = false;
    while (!rest.empty()) {
        const std::size_t lineEnd = rest.find('\n');
        const std::string_view line = Trim(rest.substr(0, lineEnd));
        rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            inSettings = line.back() == ']' &&
                         EqualsNoCase(Trim(line.substr(1, line.size() - 2)), "Settings");
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inSettings || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view name = Trim(line.substr(0, equals));
        for (Key& key : keys) {
            // The first occurrence of a key counts, as with the system's own profile reader.
            if (!key.Seen && EqualsNoCase(name, key.Name)) {
                *key.Value = Utf8ToWide(std::string(Trim(line.substr(equals + 1))));
                key.Seen = true;
            }
        }
    }
    return settings;
}

void ConfigureUpdateServer(FtpClient& IdFTP, const Settings& settings) {
    IdFTP.Passive = true;
    IdFTP.Host = settings.ServerAddress;
    IdFTP.Port = ServerPort;
    IdFTP.Username = settings.ServerUser;
    IdFTP.Password = settings.ServerPassword;
    // Our client has no proxy and no event handlers: a direct connection with no notifications
    // is all it can do, so those settings need no assignment.
    IdFTP.ServerHOST = settings.ServerSite;
    IdFTP.ConnectTimeout = ServerTimeout;
    IdFTP.ListenTimeout = ServerTimeout;
    IdFTP.ReadTimeout = ServerTimeout;
    IdFTP.TransferTimeout = ServerTimeout;
}

void LoadPassiveMode(FtpClient& IdFTP, const std::filesystem::path& markerFile) {
    std::error_code error;
    // A marker that cannot be seen counts as absent.
    IdFTP.Passive = !std::filesystem::exists(markerFile, error) || error;
}

void SavePassiveMode(const FtpClient& IdFTP, const std::filesystem::path& markerFile) {
    try {
        if (IdFTP.Passive) {
            std::error_code error;
            std::filesystem::remove(markerFile, error);
            return;
        }
        std::ofstream file(markerFile, std::ios::binary | std::ios::out | std::ios::trunc);
        if (file) {
            file.write(kMarkerContent.data(), static_cast<std::streamsize>(kMarkerContent.size()));
        }
    } catch (...) {
        // Remembering the mode is a hint for the next run; the connection counts as made anyway.
    }
}

bool ConnectUpdateServer(FtpClient& IdFTP, const std::filesystem::path& markerFile) {
    if (IdFTP.Connected()) {
        return true;
    }
    LoadPassiveMode(IdFTP, markerFile);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt == 1) {
                IdFTP.Passive = !IdFTP.Passive;
            }
            IdFTP.Connect();
            if (IdFTP.Connected()) {
                SavePassiveMode(IdFTP, markerFile);
                return true;
            }
        } catch (...) {
            // Every failure of an attempt is swallowed without a trace; the next one follows.
        }
    }
    return false;
}

void DisconnectUpdateServer(FtpClient& IdFTP) {
    if (IdFTP.Connected()) {
        IdFTP.Disconnect();
    }
}

std::wstring UpdatesFolder(const Settings& settings) {
    return settings.ServerSite + L"/Updates/";
}

}  // namespace kestrin
