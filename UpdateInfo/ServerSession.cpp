#include "UpdateInfo/ServerSession.h"

#include <string_view>
#include <utility>

#include "Platform/File/File.h"
#include "UpdateInfo/FailureNote.h"

namespace kestrin {
namespace {

constexpr std::string_view kMarkerContent = "TIdFTP.Passive=False\r\n";

// One attempt of ConnectWithFallback: false, with what refused it in `outcome`, when it failed.
bool TryConnect(FtpClient& IdFTP, ConnectOutcome& outcome) {
    try {
        IdFTP.Connect();
        outcome.Tls = IdFTP.TlsInfo();
        if (IdFTP.Connected()) {
            return true;
        }
        outcome.Busy = false;
        outcome.NoConnection = false;
        outcome.OsError = 0;
        outcome.ReplyCode = 0;
        outcome.Error = L"The connection was closed after the login";
    } catch (...) {
        outcome.Tls = IdFTP.TlsInfo();
        FailureNote note = NoteOfCurrentError(L"The connection failed");
        outcome.ReplyCode = note.ReplyCode;
        outcome.Error = std::move(note.Message);
        outcome.Busy = note.ServerBusy;
        outcome.NoConnection = note.NoConnection;
        outcome.OsError = note.OsError;
    }
    return false;
}

// Keeps `note` as what stopped the last try.
void KeepFailure(TransferOutcome& outcome, FailureNote note) {
    outcome.ReplyCode = note.ReplyCode;
    outcome.Error = std::move(note.Message);
}

// One Get of GetWithModeSwitch: true when the file arrived; otherwise what stopped it is in
// `outcome`, and `noDataConnection` tells whether the other mode may still work.
bool TryGet(FtpClient& IdFTP, const std::wstring& remoteName,
            const std::filesystem::path& localPath, TransferOutcome& outcome,
            bool& noDataConnection) {
    noDataConnection = false;
    try {
        IdFTP.Get(remoteName, localPath, true, false);
        outcome.Written = IdFTP.WrittenFile();
        return true;
    } catch (const FtpError& error) {
        noDataConnection = error.Kind() == FtpFailureKind::NoDataConnection;
        KeepFailure(outcome, NoteOfCurrentError(L"The transfer failed"));
    } catch (...) {
        KeepFailure(outcome, NoteOfCurrentError(L"The transfer failed"));
    }
    return false;
}

}  // namespace

void ConfigureUpdateServer(FtpClient& IdFTP, const Settings& settings) {
    IdFTP.Passive = true;
    IdFTP.Host = settings.ServerAddress;
    IdFTP.Port = kServerPort;
    IdFTP.Username = settings.ServerUser;
    IdFTP.Password = settings.ServerPassword;
    // Our client has no proxy and no event handlers: a direct connection with no notifications
    // is all it can do, so those settings need no assignment.
    IdFTP.ServerHOST = settings.ServerSite;
    IdFTP.ConnectTimeout = kServerTimeout;
    IdFTP.ListenTimeout = kServerTimeout;
    IdFTP.ReadTimeout = kServerTimeout;
    IdFTP.TransferTimeout = kServerTimeout;
    IdFTP.MaxTransferMs = kMaxTransferMs;
    IdFTP.Security = ServerConnectionSecurity(settings);
    IdFTP.TlsServerName = settings.ServerSite;
    IdFTP.TlsKeyPins = settings.ServerTlsKey;
}

ConnectOutcome ConnectWithFallback(FtpClient& IdFTP, bool passiveFirst) {
    ConnectOutcome outcome;
    if (IdFTP.Connected()) {
        outcome.Connected = true;
        outcome.Passive = IdFTP.Passive;
        return outcome;
    }
    IdFTP.Passive = passiveFirst;
    if (TryConnect(IdFTP, outcome)) {
        outcome.FirstAttempt = true;
    } else {
        // A busy server would turn the same connection away in the other mode at once: it is
        // left for later (the walk's busy rounds). A stopped attempt is not made again.
        if (outcome.Busy || IdFTP.Stop.stop_requested()) {
            return outcome;
        }
        // The mode only governs the data connections that come later; the control connection
        // and the login are the same in both, so this is the same attempt once more.
        IdFTP.Passive = !passiveFirst;
        const ConnectOutcome first = outcome;
        if (!TryConnect(IdFTP, outcome)) {
            // A server that answered the first attempt (a refused login, say) gave its answer: a
            // busy second attempt does not make it busy, which would send the same login again
            // in every busy round. Only a first attempt that met nobody leaves it busy.
            if (outcome.Busy && !first.NoConnection) {
                outcome = first;
            }
            return outcome;
        }
    }
    outcome.Connected = true;
    outcome.Passive = IdFTP.Passive;
    return outcome;
}

bool RememberedPassive(const std::filesystem::path& markerFile) {
    // Only a file is the marker: a folder of that name, say, must not turn active mode on.
    return EntryAt(markerFile) != EntryKind::File;
}

void SavePassiveMode(const FtpClient& IdFTP, const std::filesystem::path& markerFile) {
    // The program folder may hold a link planted at the marker's name: it is removed or
    // replaced as itself, so nothing is ever written or deleted where it points.
    if (IdFTP.Passive) {
        (void)RemoveEntry(markerFile);
        return;
    }
    try {
        NewFile marker = NewFile::CreateFresh(markerFile);
        marker.Write(kMarkerContent.data(), kMarkerContent.size());
        marker.Close();
    } catch (...) {
        // Remembering the mode is a hint for the next run; the connection counts as made
        // anyway.
    }
}

TransferOutcome GetWithModeSwitch(FtpClient& IdFTP, const std::wstring& folder,
                                  const std::wstring& remoteName,
                                  const std::filesystem::path& localPath) {
    TransferOutcome outcome;
    bool noDataConnection = false;
    outcome.Passive = IdFTP.Passive;
    if (TryGet(IdFTP, remoteName, localPath, outcome, noDataConnection)) {
        outcome.Fetched = true;
        return outcome;
    }
    // Only a data connection that could not be made says anything about the mode; a refused file
    // or a broken transfer would fail the same way in the other one.
    if (!noDataConnection || IdFTP.Stop.stop_requested()) {
        return outcome;
    }
    outcome.Switched = true;
    outcome.FirstError = outcome.Error;
    IdFTP.Passive = !IdFTP.Passive;
    outcome.Passive = IdFTP.Passive;
    if (!IdFTP.Connected()) {
        // The first try left the control connection out of step and closed it: one new login,
        // every wait of it bounded like the first.
        try {
            IdFTP.Connect();
            IdFTP.ChangeDir(folder);
        } catch (...) {
            // Whatever ends the second login ends the download with its note, so that the step
            // reports it.
            KeepFailure(outcome, NoteOfCurrentError(L"The connection failed"));
            return outcome;
        }
    }
    outcome.Fetched = TryGet(IdFTP, remoteName, localPath, outcome, noDataConnection);
    if (outcome.Fetched) {
        outcome.ReplyCode = 0;
        outcome.Error.clear();
    }
    return outcome;
}

void DisconnectUpdateServer(FtpClient& IdFTP) {
    if (IdFTP.Connected()) {
        IdFTP.Disconnect();
    }
}

std::wstring UpdatesFolder(const Settings& settings) {
    return settings.ServerSite + L"/Updates/";
}

}  // namespace kestrin
