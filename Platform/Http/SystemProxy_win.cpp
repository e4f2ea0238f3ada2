#include "Platform/Http/SystemProxy.h"

#include "Platform/Os/WinHttpLibrary.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

// The strings WinHTTP hands out are the caller's to free with GlobalFree.
struct GlobalText {
    wchar_t* Text = nullptr;
    GlobalText() = default;
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    ~GlobalText() {
        if (Text != nullptr) {
            GlobalFree(Text);
        }
    }
    [[nodiscard]] std::wstring_view View() const { return Text ? Text : L""; }
};

// A proxy list and its bypass list, as the user's settings or a script name them, for `url`.
SystemProxy ProxyFromLists(std::wstring_view list, std::wstring_view bypass, const HttpsUrl& url,
                           ProxySource source) {
    SystemProxy found;
    if (ProxyBypassed(bypass, url)) {
        return found;
    }
    found.Proxy = HttpsProxyFromList(list);
    if (found.Proxy) {
        found.Source = source;
    }
    return found;
}

}  // namespace

SystemProxy FindSystemProxy(const HttpsUrl& url, int timeoutMs) {
    const WinHttpApi* api = WinHttp();
    if (api == nullptr) {
        SystemProxy none;
        none.Note = L"WinHTTP cannot be loaded from the system folder";
        return none;
    }
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    GlobalText autoConfigUrl, proxy, bypass;
    const bool haveUser = api->WinHttpGetIEProxyConfigForCurrentUser(&user) != FALSE;
    if (haveUser) {
        autoConfigUrl.Text = user.lpszAutoConfigUrl;
        proxy.Text = user.lpszProxy;
        bypass.Text = user.lpszProxyBypass;
    }
    std::wstring note;
    const bool detect = haveUser && user.fAutoDetect != FALSE;
    if (detect || autoConfigUrl.Text != nullptr) {
        HINTERNET session = api->WinHttpOpen(L"Kestrin-Update", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (session != nullptr) {
            // Fetching the script and detecting it wait on the network: each wait bounded.
            (void)api->WinHttpSetTimeouts(session, timeoutMs, timeoutMs, timeoutMs, timeoutMs);
            WINHTTP_AUTOPROXY_OPTIONS options{};
            if (autoConfigUrl.Text != nullptr) {
                options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
                options.lpszAutoConfigUrl = autoConfigUrl.Text;
            } else {
                options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
                options.dwAutoDetectFlags =
                    WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            }
            options.fAutoLogonIfChallenged = TRUE;
            WINHTTP_PROXY_INFO info{};
            const std::wstring target = Utf8ToWide(url.Text());
            const bool found =
                api->WinHttpGetProxyForUrl(session, target.c_str(), &options, &info) != FALSE;
            GlobalText scriptProxy, scriptBypass;
            scriptProxy.Text = info.lpszProxy;
            scriptBypass.Text = info.lpszProxyBypass;
            const unsigned long error = found ? 0 : GetLastError();
            (void)api->WinHttpCloseHandle(session);
            const ProxySource source =
                autoConfigUrl.Text != nullptr ? ProxySource::Script : ProxySource::Detection;
            if (found) {
                if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
                    return {};
                }
                return ProxyFromLists(scriptProxy.View(), scriptBypass.View(), url, source);
            }
            note = std::wstring(source == ProxySource::Script ? L"The configuration script"
                                                              : L"Detection") +
                   L" gave no proxy (error " + std::to_wstring(error) + L")";
        }
    }
    SystemProxy fixed = ProxyFromLists(proxy.View(), bypass.View(), url, ProxySource::UserSettings);
    fixed.Note = note;
    return fixed;
}

}  // namespace kestrin
