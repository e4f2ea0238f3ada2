#include "Platform/Http/SystemProxy.h"

#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
    found.DirectFrom = source;
    if (ProxyBypassed(bypass, url)) {
        found.Bypassed = true;
        return found;
    }
    std::vector<HttpProxyAddress> proxies = HttpsProxiesFromList(list);
    if (!proxies.empty()) {
        found.Source = source;
        found.Proxy = std::move(proxies.front());
        found.Fallbacks.assign(std::make_move_iterator(proxies.begin() + 1),
                               std::make_move_iterator(proxies.end()));
    }
    return found;
}

// What WinHttpGetProxyForUrl said, in copies of our own.
struct ScriptAnswer {
    bool Found = false;
    bool Named = false;  // a proxy was named (not direct)
    std::wstring Proxy, Bypass;
    unsigned long Error = 0;
};

// Runs the script or the detection (an empty `scriptUrl`) for `target` on a worker thread of its
// own and waits for it `timeoutMs` at most, or until `stop`: detection waits on DHCP and DNS, which
// the session's time-outs do not bound. A worker still running then is left to finish by itself
// with its own copies of everything; none is returned.
std::optional<ScriptAnswer> AskScriptWithin(const WinHttpApi& api, std::wstring scriptUrl,
                                            std::wstring target, int timeoutMs,
                                            const std::stop_token& stop) {
    struct Shared {
        std::mutex Lock;
        std::condition_variable_any Done;
        bool Finished = false;
        ScriptAnswer Answer;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, api = &api, scriptUrl = std::move(scriptUrl), target = std::move(target),
                 timeoutMs] {
        ScriptAnswer answer;
        HINTERNET session = api->WinHttpOpen(L"Kestrin-Update", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (session == nullptr) {
            answer.Error = GetLastError();
        } else {
            // Fetching the script waits on the network: each of its waits bounded.
            (void)api->WinHttpSetTimeouts(session, timeoutMs, timeoutMs, timeoutMs, timeoutMs);
            WINHTTP_AUTOPROXY_OPTIONS options{};
            if (!scriptUrl.empty()) {
                options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
                options.lpszAutoConfigUrl = scriptUrl.c_str();
            } else {
                options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
                options.dwAutoDetectFlags =
                    WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            }
            options.fAutoLogonIfChallenged = TRUE;
            WINHTTP_PROXY_INFO info{};
            answer.Found =
                api->WinHttpGetProxyForUrl(session, target.c_str(), &options, &info) != FALSE;
            GlobalText proxy, bypass;
            proxy.Text = info.lpszProxy;
            bypass.Text = info.lpszProxyBypass;
            if (answer.Found) {
                answer.Named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY;
                answer.Proxy = std::wstring(proxy.View());
                answer.Bypass = std::wstring(bypass.View());
            } else {
                answer.Error = GetLastError();
            }
            (void)api->WinHttpCloseHandle(session);
        }
        const std::lock_guard<std::mutex> hold(shared->Lock);
        shared->Answer = std::move(answer);
        shared->Finished = true;
        shared->Done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> hold(shared->Lock);
    if (!shared->Done.wait_for(hold, stop, std::chrono::milliseconds(timeoutMs),
                               [&shared] { return shared->Finished; })) {
        return std::nullopt;
    }
    return shared->Answer;
}

}  // namespace

SystemProxy FindSystemProxy(const HttpsUrl& url, int timeoutMs, const std::stop_token& stop) {
    const WinHttpApi* api = WinHttp();
    if (api == nullptr) {
        SystemProxy none;
        none.Note = L"WinHTTP cannot be loaded from the system folder";
        return none;
    }
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    GlobalText autoConfigUrl, proxy, bypass;
    if (api->WinHttpGetIEProxyConfigForCurrentUser(&user) == FALSE) {
        const DWORD error = GetLastError();
        SystemProxy none;
        // A user who never had any: they name no proxy.
        if (error == ERROR_FILE_NOT_FOUND) {
            none.DirectFrom = ProxySource::UserSettings;
        } else {
            none.Note = L"the user's Internet settings cannot be read (error " +
                        std::to_wstring(error) + L")";
        }
        return none;
    }
    autoConfigUrl.Text = user.lpszAutoConfigUrl;
    proxy.Text = user.lpszProxy;
    bypass.Text = user.lpszProxyBypass;
    std::wstring note;
    const bool detect = user.fAutoDetect != FALSE;
    if (detect || autoConfigUrl.Text != nullptr) {
        const ProxySource source =
            autoConfigUrl.Text != nullptr ? ProxySource::Script : ProxySource::Detection;
        const std::optional<ScriptAnswer> answer = AskScriptWithin(
            *api, std::wstring(autoConfigUrl.View()), Utf8ToWide(url.Text()), timeoutMs, stop);
        if (answer && answer->Found) {
            if (!answer->Named) {
                SystemProxy direct;
                direct.DirectFrom = source;
                return direct;
            }
            return ProxyFromLists(answer->Proxy, answer->Bypass, url, source);
        }
        note = std::wstring(source == ProxySource::Script ? L"the configuration script"
                                                          : L"detection") +
               (answer ? L" gave no proxy (error " + std::to_wstring(answer->Error) + L")"
                : stop.stop_requested()
                    ? std::wstring(L" was stopped")
                    : L" did not answer within " + std::to_wstring(timeoutMs) + L" ms");
    }
    SystemProxy fixed = ProxyFromLists(proxy.View(), bypass.View(), url, ProxySource::UserSettings);
    fixed.Note = std::move(note);
    return fixed;
}

}  // namespace kestrin
