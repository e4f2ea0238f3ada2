#include "UpdateInfo/Settings.h"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Platform/Os/KeyPin.h"
#include "Platform/Os/VersionResource.h"
#include "StrLib/StrLib.h"
#include "UpdateInfo/ServerAddress.h"

namespace kestrin {
namespace {

// A settings file is a few hundred bytes; reading at most this much bounds the memory that a
// hostile or damaged file can take.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

std::string_view Trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// Equal once the ASCII letters of both are upper-cased, as the system's profile reader compares
// section and key names.
template <typename Char>
bool EqualsNoCase(std::basic_string_view<Char> a,
                  std::type_identity_t<std::basic_string_view<Char>> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](Char x, Char y) { return AsciiUpperCase(x) == AsciiUpperCase(y); });
}

// The whole lines of `text` when it was cut by the size bound: the last line may have been cut
// in the middle, and a cut value is not a value. `unit` is the size of a character's code unit,
// so that only a line feed that stands on a unit boundary ends a line.
std::string_view WholeLines(std::string_view text, bool truncated, std::size_t unit) {
    if (!truncated) {
        return text;
    }
    for (std::size_t end = text.size() / unit; end > 0; --end) {
        const std::size_t at = (end - 1) * unit;
        if (text[at] == '\n' &&
            text.substr(at + 1, unit - 1).find_first_not_of('\0') == std::string_view::npos) {
            return text.substr(0, at);
        }
    }
    return {};
}

// Whether `bytes` (no byte order mark in front) start as UTF-16 does with an ASCII character:
// two bytes, one of them zero and the other a character of 1 to 127. UTF-8 and ANSI text never
// hold a zero byte there, and a settings file starts with "[", ";" or a blank.
bool StartsAsUtf16(std::string_view bytes) {
    if (bytes.size() < 2) {
        return false;
    }
    const auto first = static_cast<unsigned char>(bytes[0]);
    const auto second = static_cast<unsigned char>(bytes[1]);
    const auto ascii = [](unsigned char byte) { return byte >= 1 && byte <= 0x7F; };
    return (first == 0 && ascii(second)) || (second == 0 && ascii(first));
}

// The settings file's bytes as UTF-8, in the encoding that `encoding` receives; see LoadSettings.
// Empty for an encoding that is not read (SettingsEncodingReadable).
std::string SettingsTextAsUtf8(std::string_view bytes, bool truncated, SettingsEncoding& encoding) {
    constexpr std::string_view kUtf16LeBom = "\xFF\xFE";
    constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    if (bytes.starts_with(kUtf16LeBom)) {
        encoding = SettingsEncoding::Utf16LeBom;
        return WideToUtf8(
            Utf16LeToWide(WholeLines(bytes.substr(kUtf16LeBom.size()), truncated, 2)));
    }
    if (bytes.starts_with(kUtf16BeBom)) {
        encoding = SettingsEncoding::Utf16BeBom;
        return {};
    }
    if (bytes.starts_with(kUtf8Bom)) {
        // The mark says UTF-8: a broken sequence after it is a broken character, not ANSI text.
        encoding = SettingsEncoding::Utf8Bom;
        return std::string(WholeLines(bytes.substr(kUtf8Bom.size()), truncated, 1));
    }
    if (StartsAsUtf16(bytes)) {
        encoding = SettingsEncoding::Utf16NoBom;
        return {};
    }
    // Whether the text is UTF-8 is judged on the lines that are read, so that what a cut line
    // held cannot change how the others read.
    const std::string_view lines = WholeLines(bytes, truncated, 1);
    if (IsUtf8(lines)) {
        encoding = SettingsEncoding::Utf8;
        return std::string(lines);
    }
    encoding = SettingsEncoding::Ansi;
    return WideToUtf8(StringFromAnsi(AnsiString(lines)));
}

// The problem of a pin list setting `name` that PinsOf refuses, in one wording for both lists.
std::wstring MalformedPinListProblem(std::wstring_view name) {
    return std::wstring(name) +
           L" is not a list of pins separated by commas, each of 64 hexadecimal digits";
}

}  // namespace

const wchar_t* SettingsEncodingName(SettingsEncoding encoding) noexcept {
    switch (encoding) {
        case SettingsEncoding::Utf8Bom:
            return L"UTF-8 with BOM";
        case SettingsEncoding::Utf16LeBom:
            return L"UTF-16LE with BOM";
        case SettingsEncoding::Ansi:
            return L"ANSI code page";
        case SettingsEncoding::Utf16BeBom:
            return L"UTF-16BE with BOM";
        case SettingsEncoding::Utf16NoBom:
            return L"UTF-16 without BOM";
        case SettingsEncoding::Utf8:
            break;
    }
    return L"UTF-8";
}

bool SettingsEncodingReadable(SettingsEncoding encoding) noexcept {
    return encoding != SettingsEncoding::Utf16BeBom && encoding != SettingsEncoding::Utf16NoBom;
}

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
    const std::string text = SettingsTextAsUtf8(content, truncated, settings.Encoding);
    std::string_view rest = text;

    // In the order of kSettingNames.
    std::wstring* const values[] = {
        &settings.ServerAddress,   &settings.ServerUser,
        &settings.ServerPassword,  &settings.ServerSite,
        &settings.UpdatePublisher, &settings.UpdatePublisherKey,
        &settings.ServerTls,       &settings.ServerTlsKey,
        &settings.RunLog,          &settings.UpdateMinimumVersion,
    };
    static_assert(std::size(values) == std::size(kSettingNames));
    bool seen[std::size(kSettingNames)] = {};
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
        const std::wstring name = Utf8ToWide(std::string(Trim(line.substr(0, equals))));
        const auto known = std::find_if(
            std::begin(kSettingNames), std::end(kSettingNames),
            [&name](std::wstring_view setting) { return EqualsNoCase<wchar_t>(name, setting); });
        if (known == std::end(kSettingNames)) {
            const bool listed = std::any_of(
                settings.UnknownKeys.begin(), settings.UnknownKeys.end(),
                [&name](const std::wstring& key) { return EqualsNoCase<wchar_t>(name, key); });
            if (!name.empty() && !listed) {
                settings.UnknownKeys.push_back(name);
            }
            continue;
        }
        // The first occurrence of a key counts, as with the system's own profile reader.
        const auto index = static_cast<std::size_t>(known - std::begin(kSettingNames));
        if (!seen[index]) {
            *values[index] = Utf8ToWide(std::string(Trim(line.substr(equals + 1))));
            seen[index] = true;
        }
    }
    return settings;
}

std::vector<std::wstring> SettingsProblems(const Settings& settings) {
    std::vector<std::wstring> problems;
    if (!SettingsEncodingReadable(settings.Encoding)) {
        // Every value reads as missing; naming each would hide the one thing to do.
        problems.push_back(L"the file is " + std::wstring(SettingsEncodingName(settings.Encoding)) +
                           L", which Update.exe cannot read: save it as UTF-8");
        return problems;
    }
    const std::pair<const wchar_t*, const std::wstring*> required[] = {
        {L"ServerAddress", &settings.ServerAddress},
        {L"ServerUser", &settings.ServerUser},
        {L"ServerPassword", &settings.ServerPassword},
        {L"ServerSite", &settings.ServerSite},
        {L"UpdatePublisher", &settings.UpdatePublisher}};
    std::wstring missing;
    for (const auto& [name, value] : required) {
        if (value->empty()) {
            missing += (missing.empty() ? L"" : L", ") + std::wstring(name);
        }
    }
    if (!missing.empty()) {
        problems.push_back(L"missing or empty: " + missing);
    }
    if (!settings.ServerAddress.empty()) {
        if (std::wstring problem = ReadServerAddress(settings.ServerAddress).Problem;
            !problem.empty()) {
            problems.push_back(std::move(problem));
        }
    }
    // The signer rule's own reading of the pins, so a setting that would refuse every program is
    // reported here.
    if (!PinsOf(settings.UpdatePublisherKey)) {
        problems.push_back(MalformedPinListProblem(L"UpdatePublisherKey"));
    }
    const FtpSecurity security = ServerSecurity(settings.ServerTls);
    if (security == FtpSecurity::Malformed) {
        problems.push_back(L"ServerTls is neither empty, \"off\" nor \"required\"");
    }
    if (!TlsKeyPinsWellFormed(settings.ServerTlsKey)) {
        problems.push_back(MalformedPinListProblem(L"ServerTlsKey"));
    }
    // A pin asks for a checked server, so the connection is secured all the same
    // (ServerConnectionSecurity); the settings say one thing and do another, which a deployer
    // should mend.
    if (security == FtpSecurity::Plain && !settings.ServerTlsKey.empty()) {
        problems.push_back(
            L"ServerTlsKey is set but ServerTls is not \"required\": the pin makes every "
            L"connection TLS required all the same, never plain FTP; add ServerTls=required");
    }
    if (!settings.UpdateMinimumVersion.empty() && !ParseVersion(settings.UpdateMinimumVersion)) {
        problems.push_back(
            L"UpdateMinimumVersion is not a version of one to four numbers (0 to 65535) "
            L"separated by dots: no update program would be started");
    }
    if (!settings.RunLog.empty() && !RunLogOn(settings)) {
        problems.push_back(L"RunLog is neither empty nor \"on\": no record of the run is kept");
    }
    return problems;
}

bool RunLogOn(const Settings& settings) {
    return EqualsNoCase(std::wstring_view(settings.RunLog), std::wstring_view(L"on"));
}

FtpSecurity ServerConnectionSecurity(const Settings& settings) {
    const FtpSecurity asked = ServerSecurity(settings.ServerTls);
    // A pin of the server's key says that the deployer wants an authenticated server: the login,
    // the password with it, never goes in clear, whether ServerTls was forgotten or says "off".
    if (asked == FtpSecurity::Plain && !settings.ServerTlsKey.empty()) {
        return FtpSecurity::TlsRequired;
    }
    return asked;
}

FtpSecurity ServerSecurity(std::wstring_view setting) {
    if (setting.empty() || EqualsNoCase(setting, L"off")) {
        return FtpSecurity::Plain;
    }
    return EqualsNoCase(setting, L"required") ? FtpSecurity::TlsRequired : FtpSecurity::Malformed;
}

}  // namespace kestrin
