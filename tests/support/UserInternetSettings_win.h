#pragma once

// The user's Internet settings in the Wine prefix's registry, as the Internet settings dialog
// keeps them: a value kept and put back (SavedValue), and a fixed proxy, a configuration script
// or detection written in both forms the system reads (UseProxySettings, UseFixedProxy). For the
// tests of the system's proxy, natively under Wine only.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "StrLib/StrLib.h"

namespace kestrin {

inline constexpr const wchar_t* kSettingsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const wchar_t* kConnectionsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// One value of HKCU, kept as it was and put back when the test ends.
class SavedValue {
  public:
    SavedValue(const wchar_t* key, const wchar_t* name) : key_(key), name_(name) {
        DWORD type = 0;
        DWORD size = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type, nullptr, &size) ==
            ERROR_SUCCESS) {
            bytes_.emplace(size, '\0');
            (void)RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY, &type, bytes_->data(),
                               &size);
            type_ = type;
        }
    }
    ~SavedValue() {
        if (bytes_) {
            (void)RegSetKeyValueW(HKEY_CURRENT_USER, key_, name_, type_, bytes_->data(),
                                  static_cast<DWORD>(bytes_->size()));
        } else {
            (void)RegDeleteKeyValueW(HKEY_CURRENT_USER, key_, name_);
        }
    }
    SavedValue(const SavedValue&) = delete;
    SavedValue& operator=(const SavedValue&) = delete;

  private:
    const wchar_t* key_;
    const wchar_t* name_;
    std::optional<std::string> bytes_;
    DWORD type_ = REG_BINARY;
};

inline void SetValue(const wchar_t* key, const wchar_t* name, DWORD type, const void* data,
                     DWORD size) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, name, type, data, size), ERROR_SUCCESS);
}

inline void SetText(const wchar_t* key, const wchar_t* name, const std::wstring& text) {
    SetValue(key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
}

inline void AppendWord(std::string& blob, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        blob += static_cast<char>((word >> (8 * i)) & 0xFF);
    }
}

// What the Internet settings dialog lets a user choose: a fixed proxy with its bypass list, a
// configuration script's URL, automatic detection; any of them together.
struct UserProxySettings {
    std::string Proxy;      // empty: none
    std::string Bypass;     // with Proxy
    std::string ScriptUrl;  // empty: none
    bool AutoDetect = false;
};

// The user's settings `settings`, in both forms the system keeps: the connection's settings
// (DefaultConnectionSettings: the form 0x46, a counter, the flags direct 1, proxy 2, script 4,
// detection 8, then the proxy, the bypass list and the script's URL, each a length and its
// bytes), which WinHTTP reads, and the older values beside them.
inline void UseProxySettings(const UserProxySettings& settings) {
    std::string blob;
    AppendWord(blob, 0x46);  // the form of the settings
    AppendWord(blob, 1);     // a counter of changes
    AppendWord(blob, 0x1 | (settings.Proxy.empty() ? 0 : 0x2) |
                         (settings.ScriptUrl.empty() ? 0 : 0x4) | (settings.AutoDetect ? 0x8 : 0));
    for (const std::string* text : {&settings.Proxy, &settings.Bypass, &settings.ScriptUrl}) {
        AppendWord(blob, static_cast<std::uint32_t>(text->size()));
        blob += *text;
    }
    blob += std::string(32, '\0');
    SetValue(kConnectionsKey, L"DefaultConnectionSettings", REG_BINARY, blob.data(),
             static_cast<DWORD>(blob.size()));
    const DWORD enable = settings.Proxy.empty() ? 0 : 1;
    SetValue(kSettingsKey, L"ProxyEnable", REG_DWORD, &enable, sizeof enable);
    SetText(kSettingsKey, L"ProxyServer", Utf8ToWide(settings.Proxy));
    SetText(kSettingsKey, L"ProxyOverride", Utf8ToWide(settings.Bypass));
    if (settings.ScriptUrl.empty()) {
        (void)RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"AutoConfigURL");
    } else {
        SetText(kSettingsKey, L"AutoConfigURL", Utf8ToWide(settings.ScriptUrl));
    }
}

// The user's settings: a fixed proxy `proxy` with the bypass list `bypass`, nothing else.
inline void UseFixedProxy(const std::string& proxy, const std::string& bypass) {
    UseProxySettings(UserProxySettings{proxy, bypass, "", false});
}

// The values that UseProxySettings writes, kept and put back when this ends.
struct SavedProxySettings {
    SavedValue Connection{kConnectionsKey, L"DefaultConnectionSettings"};
    SavedValue Enable{kSettingsKey, L"ProxyEnable"};
    SavedValue Server{kSettingsKey, L"ProxyServer"};
    SavedValue Override{kSettingsKey, L"ProxyOverride"};
    SavedValue Script{kSettingsKey, L"AutoConfigURL"};
};

}  // namespace kestrin
