#include "UpdateInfo/HttpsSource.h"

#include <cstdint>
#include <utility>

#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

// The walk's address of the try through the proxy of this index (0: the proxy, then its
// fallbacks): 0.0.0.N, which no server has, so each is a try of its own.
IpAddress ProxyTry(std::size_t index) {
    return IpAddress::V4(static_cast<std::uint32_t>(index));
}

// The proxy that `address` stands for among `chosen`'s.
const HttpProxyAddress& ProxyOfTry(const ProxyInForce& chosen, const IpAddress& address) {
    const std::size_t index = address.Bytes[3];
    return index == 0 || index > chosen.Fallbacks.size() ? *chosen.Proxy
                                                         : chosen.Fallbacks[index - 1];
}

}  // namespace

HttpsSource::HttpsSource(const Settings& settings, std::wstring remoteName,
                         std::filesystem::path localPath, CopyProgress progress,
                         std::stop_token stop, int timeoutMs, std::vector<WebFolderProxy> chosen)
    : settings_(settings),
      remoteName_(std::move(remoteName)),
      localPath_(std::move(localPath)),
      progress_(std::move(progress)),
      stop_(std::move(stop)),
      timeoutMs_(timeoutMs),
      chosen_(std::move(chosen)) {}

const ProxyInForce& HttpsSource::ProxyOf(const ServerEntry& entry) {
    if (const ProxyInForce* known = ProxyChosenFor(chosen_, entry.Text)) {
        return *known;
    }
    chosen_.push_back(WebFolderProxy{
        entry.Text, ChooseProxy(settings_.ServerProxy, FileInFolder(*entry.Url, remoteName_),
                                timeoutMs_, stop_)});
    return chosen_.back().Proxy;
}

std::vector<IpAddress> HttpsSource::LookUp(const ServerEntry& entry, SharedLookUps& lookUps) {
    lookUps_ = &lookUps;
    const HttpsUrl& url = *entry.Url;
    proxy_ = ProxyOf(entry);
    if (proxy_->Proxy) {
        // The proxy looks the name up when it opens the tunnel: one try through it, and one
        // through each of its fallbacks.
        std::vector<IpAddress> tries;
        for (std::size_t i = 0; i <= proxy_->Fallbacks.size(); ++i) {
            tries.push_back(ProxyTry(i));
        }
        return tries;
    }
    if (const std::optional<IpAddress> literal = ParseIp(Utf8ToWide(url.Host))) {
        return {*literal};
    }
    return lookUps.LookUp(url.Host);
}

std::wstring HttpsSource::ShownAddress(const IpAddress& address) const {
    if (proxy_ && proxy_->Proxy) {
        return L"proxy " + Utf8ToWide(ProxyOfTry(*proxy_, address).Text());
    }
    return Utf8ToWide(FormatIp(address));
}

SourceLogin HttpsSource::Connect(const ServerEntry& entry, const IpAddress& address,
                                 SourceDetails& details) {
    last_.reset();
    proxy_ = ProxyOf(entry);
    WebFetchOptions options;
    options.TimeoutMs = timeoutMs_;
    options.Progress = progress_;
    options.Proxy = proxy_;
    options.LookUps = lookUps_;
    options.Stop = stop_;
    if (proxy_->Proxy) {
        // This try goes through the proxy `address` stands for (LookUp gave one per proxy).
        options.Proxy->Proxy = ProxyOfTry(*proxy_, address);
    } else {
        // This try is at `address` alone (the walk tries each of the name's addresses in turn);
        // a host that a redirect names is looked up as any name.
        options.Address = address;
    }
    const auto started = SteadyClock::now();
    WebFetchOutcome outcome =
        FetchFromWebFolder(*entry.Url, settings_, remoteName_, localPath_, options);
    took_ = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
    HttpDetails& http = HttpDetailsIn(details);
    http.Hops = outcome.Hops;
    http.Proxy = outcome.Proxy;
    http.Status = outcome.Status;
    SourceLogin login;
    login.ReplyCode = outcome.Status;
    if (!outcome.Hops.empty()) {
        login.Tls = outcome.Hops.back().Tls;
    }
    switch (outcome.Stage) {
        case WebStage::NotConnected:
            login.Error = outcome.Error;
            login.NoConnection = outcome.Status == 0 && outcome.Hops.empty();
            return login;
        case WebStage::Stopped:
            // Nothing is known of the server: the walk reports the try as stopped.
            login.Error = outcome.Error;
            return login;
        case WebStage::Busy:
            login.Busy = true;
            login.Error = outcome.Error;
            login.RetryAfterSeconds = outcome.RetryAfterSeconds;
            return login;
        case WebStage::NotFetched:
        case WebStage::Fetched:
            login.Connected = true;
            login.ReplyCode = 0;
            last_ = std::move(outcome);
            return login;
    }
    return login;
}

SourceFolder HttpsSource::EnterFolder(const std::wstring& /*folder*/) {
    // The folder is the URL's own, asked for at Connect.
    return SourceFolder{last_.has_value(), 0, {}};
}

SourceFetch HttpsSource::Fetch(const std::wstring& /*remoteName*/,
                               const std::filesystem::path& /*localPath*/,
                               const CopyProgress& /*progress*/, SourceDetails& /*details*/) {
    SourceFetch fetch;
    if (!last_) {
        fetch.Error = L"Not connected";
        return fetch;
    }
    fetch.Fetched = last_->Stage == WebStage::Fetched;
    if (!fetch.Fetched) {
        fetch.ReplyCode = last_->Status;
        fetch.Error = last_->Error;
    }
    fetch.Written = last_->Written;
    fetch.TookBefore = took_;
    return fetch;
}

void HttpsSource::End() noexcept {
    last_.reset();
}

}  // namespace kestrin
