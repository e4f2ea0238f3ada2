#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "UpdateInfo/Settings.h"
#include "UpdateInfo/UpdateSource.h"
#include "UpdateInfo/WebSource.h"

namespace kestrin {

// The update server as a web folder (an https:// entry of ServerAddress), fetched with
// FetchFromWebFolder. The web client makes its connection, its request and its download in one
// call, so the whole fetch happens at Connect: Connect reports no connection (the proxy, TLS or
// the credentials refused included) or a busy server, and otherwise a login whose folder is the
// URL's own (EnterFolder always enters it) and whose download Fetch then reports.
//
// LookUp: without a proxy the URL's host is looked up as the walk looks up any name (through the
// walk's look-ups) and each of its addresses is one try, the client connecting to that address
// alone; through a proxy the proxy looks the name up, so LookUp gives one placeholder address
// for the proxy and one for each of its fallbacks, each a try of its own shown as its proxy
// (ShownAddress): the walk moves on to the next as it moves on from an address. The proxy is chosen
// once per entry (ChooseProxy), unless it was chosen before the walk (`chosen`): the system's
// look-up may wait on detection or a script. Every look-up a try makes itself (a host that a
// redirect names, the proxy's name) goes through the walk's look-ups too, so that it shares their
// bound; `stop` ends every wait of a try.
class HttpsSource final : public UpdateSource {
  public:
    // `remoteName` into `localPath` with `progress`: what the walk passes to Fetch, given here
    // since the fetch happens at Connect. The settings must outlive this object.
    HttpsSource(const Settings& settings, std::wstring remoteName, std::filesystem::path localPath,
                CopyProgress progress, std::stop_token stop = {}, int timeoutMs = kServerTimeout,
                std::vector<WebFolderProxy> chosen = {});

    [[nodiscard]] std::vector<IpAddress> LookUp(const ServerEntry& entry,
                                                SharedLookUps& lookUps) override;
    [[nodiscard]] std::wstring ShownAddress(const IpAddress& address) const override;
    [[nodiscard]] SourceLogin Connect(const ServerEntry& entry, const IpAddress& address,
                                      SourceDetails& details) override;
    [[nodiscard]] SourceFolder EnterFolder(const std::wstring& folder) override;
    [[nodiscard]] SourceFetch Fetch(const std::wstring& remoteName,
                                    const std::filesystem::path& localPath,
                                    const CopyProgress& progress, SourceDetails& details) override;
    void End() noexcept override;

  private:
    // The entry's proxy: the one chosen before, else chosen now and kept.
    [[nodiscard]] const ProxyInForce& ProxyOf(const ServerEntry& entry);

    const Settings& settings_;
    std::wstring remoteName_;
    std::filesystem::path localPath_;
    CopyProgress progress_;
    std::stop_token stop_;
    int timeoutMs_;
    SharedLookUps* lookUps_ = nullptr;    // the walk's, for the names a redirect brings
    std::vector<WebFolderProxy> chosen_;  // every entry's proxy so far, by the entry as written
    std::optional<ProxyInForce> proxy_;   // the proxy of the entry tried now
    std::optional<WebFetchOutcome> last_;
    std::chrono::milliseconds took_{};  // the last fetch's time
};

}  // namespace kestrin
