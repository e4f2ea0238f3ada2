#include "UpdateInfo/WebSource.h"

#include <chrono>
#include <memory>

#include "Platform/Http/SystemProxy.h"
#include "Platform/Net/Socket.h"
#include "StrLib/StrLib.h"
#include "UpdateInfo/ServerAddress.h"
#include "UpdateInfo/SourceUrl.h"

namespace kestrin {

std::optional<ProxyInForce> ProxyOfTheSetting(const std::wstring& serverProxy) {
    ProxyInForce chosen;
    chosen.BySetting = true;
    const ServerProxyReading reading = ReadServerProxy(serverProxy);
    if (!reading.Problem.empty() || reading.Choice == ProxyChoice::None) {
        chosen.From = L"none in the setting";
        return chosen;
    }
    if (reading.Choice == ProxyChoice::Named) {
        chosen.Proxy = reading.Proxy;
        chosen.From = L"the setting";
        return chosen;
    }
    return std::nullopt;
}

ProxyInForce ChooseProxy(const std::wstring& serverProxy, const HttpsUrl& url, int timeoutMs,
                         const std::stop_token& stop) {
    if (std::optional<ProxyInForce> setting = ProxyOfTheSetting(serverProxy)) {
        return std::move(*setting);
    }
    ProxyInForce chosen;
    SystemProxy system = FindSystemProxy(url, timeoutMs, stop);
    chosen.Decided = system.Proxy ? system.Source : system.DirectFrom;
    chosen.Bypassed = system.Bypassed;
    chosen.Proxy = std::move(system.Proxy);
    chosen.Fallbacks = std::move(system.Fallbacks);
    chosen.From = ProxySourceText(chosen.Decided);
    chosen.Note = std::move(system.Note);
    return chosen;
}

std::vector<WebFolderProxy> ChooseWebProxies(const Settings& settings,
                                             const std::wstring& remoteName, int timeoutMs,
                                             const std::stop_token& stop) {
    std::vector<WebFolderProxy> chosen;
    const ServerAddressReading reading = ReadServerAddress(settings.ServerAddress);
    if (!reading.Problem.empty()) {
        return chosen;
    }
    const std::optional<ProxyInForce> setting = ProxyOfTheSetting(settings.ServerProxy);
    // Detection or a script that does not answer would wait its whole time for every entry: the
    // system's look-ups share one bound, and the entries past it are left to the walk.
    const Deadline deadline = DeadlineAfter(timeoutMs);
    for (const ServerEntry& entry : reading.Entries) {
        if (!entry.Url || ProxyChosenFor(chosen, entry.Text) != nullptr) {
            continue;
        }
        if (setting) {
            chosen.push_back(WebFolderProxy{entry.Text, *setting});
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
                .count();
        if (left <= 0 || stop.stop_requested()) {
            break;
        }
        chosen.push_back(WebFolderProxy{
            entry.Text, ChooseProxy(settings.ServerProxy, FileInFolder(*entry.Url, remoteName),
                                    static_cast<int>(left), stop)});
    }
    return chosen;
}

const ProxyInForce* ProxyChosenFor(const std::vector<WebFolderProxy>& chosen,
                                   const std::wstring& entry) noexcept {
    for (const WebFolderProxy& folder : chosen) {
        if (folder.Entry == entry) {
            return &folder.Proxy;
        }
    }
    return nullptr;
}

HttpsUrl FileInFolder(const HttpsUrl& folder, const std::wstring& remoteName) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    HttpsUrl url = folder;
    url.Target = url.Target.substr(0, url.Target.find('?'));
    if (!url.Target.ends_with('/')) {
        url.Target += '/';
    }
    for (const unsigned char c : WideToUtf8(remoteName)) {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            url.Target += static_cast<char>(c);
        } else {
            url.Target += '%';
            url.Target += kHex[c >> 4];
            url.Target += kHex[c & 0xF];
        }
    }
    return url;
}

WebFetchOutcome FetchFromWebFolder(const HttpsUrl& folder, const Settings& settings,
                                   const std::wstring& remoteName,
                                   const std::filesystem::path& localPath,
                                   const WebFetchOptions& options) {
    WebFetchOutcome outcome;
    HttpClient client;
    client.Url = FileInFolder(folder, remoteName);
    client.User = settings.ServerUser;
    client.Password = settings.ServerPassword;
    client.KeyPins = settings.ServerTlsKey;
    client.Timeout = options.TimeoutMs;
    client.LookUp = options.LookUp;
    client.LookUps = options.LookUps;
    client.Address = options.Address;
    client.Stop = options.Stop;
    client.Progress = options.Progress;
    outcome.Proxy = options.Proxy ? *options.Proxy
                                  : ChooseProxy(settings.ServerProxy, client.Url, options.TimeoutMs,
                                                options.Stop);
    client.Proxy = outcome.Proxy.Proxy;
    std::unique_ptr<ProxyAuthenticator> logon;
    if (client.Proxy) {
        logon = LogonAuthenticator(client.Proxy->Host);
        client.ProxyLogon = logon.get();
    }
    try {
        client.Fetch(localPath);
        outcome.Stage = WebStage::Fetched;
        outcome.Written = client.WrittenFile();
        outcome.Status = 200;
    } catch (const HttpError& error) {
        outcome.Error = error.Message();
        outcome.Status = error.Status();
        switch (error.Kind()) {
            case HttpFailureKind::Connect:
                outcome.Stage = WebStage::NotConnected;
                break;
            case HttpFailureKind::Busy:
                outcome.Stage = WebStage::Busy;
                outcome.RetryAfterSeconds = error.RetryAfterSeconds();
                break;
            case HttpFailureKind::Fetch:
            case HttpFailureKind::Request:
                outcome.Stage = WebStage::NotFetched;
                break;
            case HttpFailureKind::Stopped:
                outcome.Stage = WebStage::Stopped;
                break;
        }
    }
    outcome.Hops = client.Hops();
    return outcome;
}

}  // namespace kestrin
