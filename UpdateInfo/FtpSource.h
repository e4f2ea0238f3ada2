#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Ftp/FtpClient.h"
#include "UpdateInfo/UpdateSource.h"

namespace kestrin {

// The update server over FTP: the client configured by ConfigureUpdateServer, logged in at each
// address with the passive/active fallback from `passiveFirst` (ConnectWithFallback), the
// download that tries the other mode once when its data connection cannot be made
// (GetWithModeSwitch), and QUIT at the end. With a marker file, the mode of each login is
// remembered in it, and then the mode that carried the file (SavePassiveMode); without, the
// marker is never touched. A client that is already connected when Connect is called is left as
// it is (nothing sent, the marker untouched). `stop` ends every wait of the client on the network
// while this object lives (FtpClient::Stop, as it was before once this object goes). The client
// must outlive this object; only its Host, Passive, Progress and Stop are changed here.
class FtpSource final : public UpdateSource {
  public:
    FtpSource(FtpClient& IdFTP, bool passiveFirst,
              std::optional<std::filesystem::path> markerFile = std::nullopt,
              std::stop_token stop = {});
    ~FtpSource() override;
    FtpSource(const FtpSource&) = delete;
    FtpSource& operator=(const FtpSource&) = delete;

    [[nodiscard]] std::vector<IpAddress> LookUp(const ServerEntry& entry,
                                                SharedLookUps& lookUps) override;
    [[nodiscard]] SourceLogin Connect(const ServerEntry& entry, const IpAddress& address,
                                      SourceDetails& details) override;
    [[nodiscard]] SourceFolder EnterFolder(const std::wstring& folder) override;
    [[nodiscard]] SourceFetch Fetch(const std::wstring& remoteName,
                                    const std::filesystem::path& localPath,
                                    const CopyProgress& progress, SourceDetails& details) override;
    void End() noexcept override;

  private:
    FtpClient& IdFTP_;
    bool passiveFirst_;
    std::optional<std::filesystem::path> markerFile_;
    std::wstring folder_;          // the folder entered, for a new login in the other mode
    std::stop_token callersStop_;  // the client's Stop before this object
};

}  // namespace kestrin
