#include "UpdateInfo/FtpSource.h"

#include <utility>

#include "StrLib/StrLib.h"
#include "UpdateInfo/FailureNote.h"
#include "UpdateInfo/ServerSession.h"

namespace kestrin {

FtpSource::FtpSource(FtpClient& IdFTP, bool passiveFirst,
                     std::optional<std::filesystem::path> markerFile, std::stop_token stop)
    : IdFTP_(IdFTP),
      passiveFirst_(passiveFirst),
      markerFile_(std::move(markerFile)),
      callersStop_(IdFTP.Stop) {
    if (stop.stop_possible()) {
        IdFTP_.Stop = std::move(stop);
    }
}

FtpSource::~FtpSource() {
    IdFTP_.Stop = callersStop_;
}

std::vector<IpAddress> FtpSource::LookUp(const ServerEntry& entry, SharedLookUps& lookUps) {
    if (entry.Address) {
        return {*entry.Address};
    }
    return lookUps.LookUp(entry.Name);
}

SourceLogin FtpSource::Connect(const ServerEntry& /*entry*/, const IpAddress& address,
                               SourceDetails& details) {
    // A client that is already connected is left as it is, and so is the marker.
    const bool wasConnected = IdFTP_.Connected();
    if (!wasConnected) {
        IdFTP_.Host = Utf8ToWide(FormatIp(address));
    }
    const ConnectOutcome connect = ConnectWithFallback(IdFTP_, passiveFirst_);
    FtpDetails& ftp = FtpDetailsIn(details);
    ftp.Passive = connect.Passive;
    ftp.FirstAttempt = connect.FirstAttempt;
    if (connect.Connected && !wasConnected && markerFile_) {
        SavePassiveMode(IdFTP_, *markerFile_);
    }
    return SourceLogin{connect.Connected, connect.Busy,         connect.ReplyCode, connect.Error,
                       connect.Tls,       connect.NoConnection, connect.OsError};
}

SourceFolder FtpSource::EnterFolder(const std::wstring& folder) {
    folder_ = folder;
    try {
        IdFTP_.ChangeDir(folder);
        return SourceFolder{true, 0, {}};
    } catch (...) {
        // Any failure here, of whatever kind, is this server's: the next one may do better.
        FailureNote note = NoteOfCurrentError(L"Unexpected error");
        return SourceFolder{false, note.ReplyCode, std::move(note.Message)};
    }
}

SourceFetch FtpSource::Fetch(const std::wstring& remoteName, const std::filesystem::path& localPath,
                             const CopyProgress& progress, SourceDetails& details) {
    IdFTP_.Progress = progress;
    TransferOutcome transfer = GetWithModeSwitch(IdFTP_, folder_, remoteName, localPath);
    IdFTP_.Progress = nullptr;
    FtpDetails& ftp = FtpDetailsIn(details);
    ftp.TransferPassive = transfer.Passive;
    ftp.Switched = transfer.Switched;
    ftp.FirstError = std::move(transfer.FirstError);
    if (transfer.Fetched && markerFile_) {
        // The mode that carried the file is the one to try first next time.
        SavePassiveMode(IdFTP_, *markerFile_);
    }
    return SourceFetch{transfer.Fetched, transfer.ReplyCode, std::move(transfer.Error),
                       std::move(transfer.Written)};
}

void FtpSource::End() noexcept {
    // QUIT where the connection still stands; a failure while ending it changes nothing.
    try {
        IdFTP_.Disconnect();
    } catch (...) {
        // The session is over either way.
    }
}

}  // namespace kestrin
