#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Ftp/FtpClient.h"

namespace kestrin {

// How a settings file was written, as LoadSettings found it.
enum class SettingsEncoding {
    Utf8,        // UTF-8 without a byte order mark (plain ASCII included); also a missing file
    Utf8Bom,     // UTF-8 with its byte order mark
    Utf16LeBom,  // UTF-16 little-endian with its byte order mark (Windows PowerShell 5.1)
    Ansi,        // not valid UTF-8: the system's ANSI code page (older editors)
    // The two below are found but never read: the system's own settings reader takes neither
    // for UTF-16, so reading them here would make UpdateCheck approve what Update.exe cannot use.
    Utf16BeBom,  // UTF-16 big-endian with its byte order mark (FE FF)
    Utf16NoBom,  // UTF-16 of either byte order without a mark: starts with an ASCII character
                 // written in two bytes, one of them zero
};

// The encoding's name as deployers meet it in editors: "UTF-8", "UTF-8 with BOM",
// "UTF-16LE with BOM", "ANSI code page", "UTF-16BE with BOM", "UTF-16 without BOM".
[[nodiscard]] const wchar_t* SettingsEncodingName(SettingsEncoding encoding) noexcept;

// Whether LoadSettings reads the settings of a file in `encoding` (all but the UTF-16 forms that
// the system's settings reader does not take).
[[nodiscard]] bool SettingsEncodingReadable(SettingsEncoding encoding) noexcept;

// The names of the settings that LoadSettings reads from [Settings], in the order of the members
// of Settings. Any other name there is an unknown key (Settings::UnknownKeys).
inline constexpr std::wstring_view kSettingNames[] = {
    L"ServerAddress",      L"ServerUser", L"ServerPassword", L"ServerSite", L"UpdatePublisher",
    L"UpdatePublisherKey", L"ServerTls",  L"ServerTlsKey",   L"RunLog",     L"UpdateMinimumVersion",
};

// The deployment's settings. Never shown or logged.
struct Settings {
    std::wstring ServerAddress, ServerUser, ServerPassword, ServerSite, UpdatePublisher;
    // Optional pins of the publisher's keys: one or more, separated by commas, of 64 hex digits
    // each, the SHA-256 of the signer certificate's DER SubjectPublicKeyInfo. Empty: no pin.
    std::wstring UpdatePublisherKey{};
    // Secure connections to the update server: empty or "off" (plain FTP), or "required"
    // (explicit FTPS, nothing sent in clear after AUTH TLS). Anything else is malformed.
    std::wstring ServerTls{};
    // Optional pins of the update server's key, in the form of UpdatePublisherKey. With a pin the
    // server's key must match it; without, its certificate must chain to a root the machine
    // trusts and be valid for ServerSite.
    std::wstring ServerTlsKey{};
    // Whether Update.exe keeps a record of each run for support staff: empty (no record) or "on".
    // Anything else is malformed and keeps no record.
    std::wstring RunLog{};
    // The lowest version of the update program that may be started, "a.b.c.d" with one to four
    // parts (ParseVersion); empty: none. Anything else is malformed, and no program passes it.
    std::wstring UpdateMinimumVersion{};

    // How the file was written: not a setting, a finding for UpdateCheck.
    SettingsEncoding Encoding = SettingsEncoding::Utf8;
    // The names in [Settings] that are none of kSettingNames (a misspelt setting, which is
    // otherwise ignored), in file order, each once (ASCII case ignored), as written. Names only,
    // never a value. A finding for UpdateCheck, not a problem: the system ignores them too.
    std::vector<std::wstring> UnknownKeys{};
};

// The update server's port and the bound of every wait on it, in milliseconds.
inline constexpr int kServerPort = 21;
inline constexpr int kServerTimeout = 15000;

// Reads [Settings] of the file as the system's own settings reader would: UTF-16LE when it starts
// with that byte order mark, UTF-8 with or without its byte order mark, and otherwise, when the
// bytes are not valid UTF-8, the ANSI code page (StringFromAnsi). A file in UTF-16BE with its
// mark or in UTF-16 without one is recognised (Encoding) and no setting is read from it. A
// missing file or key gives empty text. Never raises; reads at most a bounded prefix of the file,
// of which a line cut by the bound is dropped.
[[nodiscard]] Settings LoadSettings(const std::filesystem::path& settingsFile);

// What is wrong with the settings, in plain words, one entry per problem: a file in an encoding
// that cannot be read (then the only entry: it names the encoding and what to save the file as),
// a required value that is missing or empty, a ServerAddress that ReadServerAddress finds
// malformed, an UpdatePublisherKey that the signer rule would never accept, a ServerTls or
// ServerTlsKey that fails every connection, a ServerTlsKey without ServerTls=required (which would
// leave the connection plain, the password in clear, and the pin unused). Empty when they can be
// used as they are; a RunLog that is neither empty nor "on"; an UpdateMinimumVersion that is not a
// version. Never shows the password.
[[nodiscard]] std::vector<std::wstring> SettingsProblems(const Settings& settings);

// What the ServerTls setting asks for: Plain for empty or "off", TlsRequired for "required"
// (ASCII case ignored, as with the names of the settings), Malformed for anything else.
[[nodiscard]] FtpSecurity ServerSecurity(std::wstring_view setting);

// What the connections to the update server use: ServerSecurity(ServerTls), except that a
// ServerTlsKey makes a plain ServerTls (empty or "off") TlsRequired, so that no login to a server
// whose key is pinned ever goes in clear.
[[nodiscard]] FtpSecurity ServerConnectionSecurity(const Settings& settings);

// True when the RunLog setting is "on" (ASCII case ignored); empty or anything else keeps no
// record.
[[nodiscard]] bool RunLogOn(const Settings& settings);

}  // namespace kestrin
