#include "Platform/Ftp/FtpClient.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/File/File.h"
#include "Platform/Ftp/FtpReply.h"
#include "Platform/Net/Socket.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

// A greeting may be preceded by "120 ready in n minutes" lines; a few are tolerated.
constexpr int kMaxPreliminaryGreetings = 3;

bool IsPositivePreliminary(int code) {
    return code >= 100 && code < 200;
}
bool IsPositiveCompletion(int code) {
    return code >= 200 && code < 300;
}
bool IsPermanentNegative(int code) {
    return code >= 500 && code < 600;
}

// CR, LF or NUL inside an argument would end the command early and let the rest be read as a
// second command of the caller's choosing: such an argument is refused before anything is sent.
void CheckArgument(const std::wstring& argument, const wchar_t* what) {
    if (argument.find_first_of(std::wstring_view(L"\r\n\0", 3)) != std::wstring::npos) {
        throw FtpError(std::wstring(what) + L" holds a line break or NUL character", 0, 0);
    }
}

constexpr FtpFailureKind kNoData = FtpFailureKind::NoDataConnection;

[[noreturn]] void Refused(const wchar_t* what, const FtpReply& reply,
                          FtpFailureKind kind = FtpFailureKind::Other) {
    throw FtpError(std::wstring(what) + L" (reply " + std::to_wstring(reply.Code) + L")",
                   reply.Code, 0, kind);
}

// A wait that the caller's stop ended is that, whatever the step would otherwise make of it: not
// a connection that failed, nor a data connection that the other mode might make.
[[noreturn]] void NetworkFailure(const wchar_t* what, const SocketError& error,
                                 FtpFailureKind kind = FtpFailureKind::Other) {
    throw FtpError(std::wstring(what) + L": " + error.Message(), 0, error.OsError(),
                   error.Stopped() ? FtpFailureKind::Stopped : kind);
}

[[noreturn]] void FileFailure(const wchar_t* what, const EInOutError& error) {
    throw FtpError(std::wstring(what) + L": " + error.Message(), 0, error.ErrorCode());
}

std::string PortArgument(const IpEndpoint& endpoint) {
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) {
        text += std::to_string(endpoint.Address.Bytes[i]) + ',';
    }
    return text + std::to_string(endpoint.Port >> 8) + ',' + std::to_string(endpoint.Port & 0xFF);
}

// The first step of a Get: the local file, new and empty, before anything is sent.
NewFile PrepareLocalFile(const std::filesystem::path& localPath, bool overwrite, bool resume) {
    if (resume) {
        throw FtpError(L"Resuming a transfer is not supported", 0, 0);
    }
    const EntryKind existing = EntryAt(localPath);
    if (!overwrite && existing != EntryKind::None) {
        throw FtpError(L"The local file exists and may not be overwritten", 0, 0);
    }
    if (existing == EntryKind::Folder) {
        throw FtpError(L"The local path names a folder", 0, 0);
    }
    // The program folder is where the file lands, and a link planted there could point anywhere:
    // whatever stands at the path is replaced by a file of our own, never written through.
    try {
        return NewFile::CreateFresh(localPath);
    } catch (const EInOutError& error) {
        FileFailure(L"Cannot create the local file", error);
    }
}

// The bounds of a Get's copy into the file, from the client's settings.
CopyBounds BoundsOf(const FtpClient& settings, Deadline end) {
    return CopyBounds{settings.MaxTransferBytes, settings.MinTransferRate, settings.TransferTimeout,
                      end, settings.MaxTransferMs};
}

}  // namespace

// The open control connection and what was learnt about it.
struct FtpClient::Session {
    // What the control and data connections' secure sessions share; null for plain FTP. Declared
    // before the connection that uses it, so it outlives it.
    std::unique_ptr<TlsContext> Tls;
    std::unique_ptr<Transport> Control;
    IpEndpoint Peer;
    IpEndpoint Local;
    // Bytes received on the control connection and not yet consumed: [Begin, End).
    std::array<char, kMaxReplyLineLength + 2> Buffer{};
    std::size_t Begin = 0;
    std::size_t End = 0;
    // The server closed the control connection while a reply was awaited.
    bool PeerClosed = false;
    // Something arrived on the control connection.
    bool ReceivedAny = false;
    // The server's greeting arrived: the session has begun, and ends with QUIT.
    bool Greeted = false;

    // Sends one command line within `timeoutMs`. A failure closes the connection.
    void Send(std::string line, int timeoutMs) {
        line += "\r\n";
        try {
            Control->SendAll(line, DeadlineAfter(timeoutMs));
        } catch (const SocketError& error) {
            Control.reset();
            NetworkFailure(L"Sending a command failed", error);
        }
    }

    // Reads one complete reply; the whole reply must arrive within `timeoutMs`. A failure leaves
    // the connection out of step (a late reply would be taken for the next one), so the session
    // ends: where the connection still stands (the wait expired, or the reply could not be read)
    // and the server has greeted, with QUIT within `timeoutMs` (QuitAndClose), as every session
    // ends; otherwise it is only closed. An expired wait raises with `timedOutKind`.
    [[nodiscard]] FtpReply Read(int timeoutMs,
                                FtpFailureKind timedOutKind = FtpFailureKind::Other) {
        return ReadBy(DeadlineAfter(timeoutMs), timeoutMs, timedOutKind);
    }

    // Read, with the reply due by `deadline` (QUIT, where it follows, still has `timeoutMs`).
    [[nodiscard]] FtpReply ReadBy(Deadline deadline, int timeoutMs,
                                  FtpFailureKind timedOutKind = FtpFailureKind::Other) {
        FtpReplyParser parser;
        try {
            while (!parser.AddLine(ReadLine(deadline))) {
            }
        } catch (const SocketError& error) {
            EndAfterFailedRead(error.TimedOut() || error.Stopped(), timeoutMs);
            NetworkFailure(L"Reading the server's reply failed", error,
                           error.TimedOut() ? timedOutKind : FtpFailureKind::Other);
        } catch (...) {
            EndAfterFailedRead(!PeerClosed, timeoutMs);
            throw;
        }
        return parser.Reply();
    }

    // See Read: `standing` tells whether the connection still stands.
    void EndAfterFailedRead(bool standing, int timeoutMs) noexcept {
        if (standing && Greeted) {
            QuitAndClose(timeoutMs);
        } else {
            Control.reset();
        }
    }

    // Sends a command and reads its reply.
    [[nodiscard]] FtpReply Command(std::string line, int timeoutMs) {
        Send(std::move(line), timeoutMs);
        return Read(timeoutMs);
    }

    // The steps of a Get after the local file is ready, in their order.

    // Passive mode: asks for a data port ("EPSV", "PASV" where that is unknown, and never over
    // IPv6, which PASV cannot name) and connects to it. A refusal, a reply without a usable port
    // or a port that cannot be reached within ConnectTimeout is a data connection that cannot be
    // made in this mode.
    [[nodiscard]] TcpSocket OpenPassiveData(const FtpClient& settings) {
        int port = 0;
        FtpReply reply = Command("EPSV", settings.ReadTimeout);
        if (reply.Code == 229) {
            port = ParseEpsvPort(reply.LastText);
        } else if (IsPermanentNegative(reply.Code) && Peer.Address.Family == IpFamily::V4) {
            reply = Command("PASV", settings.ReadTimeout);
            if (reply.Code != 227) {
                Refused(L"The server refused a passive data connection", reply, kNoData);
            }
            port = ParsePasvPort(reply.LastText);
            if (port == 0) {
                port = ParsePasvPort(reply.FirstText);
            }
        } else {
            Refused(L"The server refused a passive data connection", reply, kNoData);
        }
        if (port == 0) {
            throw FtpError(L"The server named no valid data port", reply.Code, 0, kNoData);
        }
        // The data connection always goes to the server we are talking to: an address named in
        // the reply could point the client at any other host.
        try {
            return TcpSocket::Connect({Peer.Address, static_cast<std::uint16_t>(port)},
                                      DeadlineAfter(settings.ConnectTimeout),
                                      SocketUse::BulkReceive, settings.Stop);
        } catch (const SocketError& error) {
            NetworkFailure(L"Opening the data connection failed", error, kNoData);
        }
    }

    // Active mode: listens on the control connection's local address and names that port to
    // the server ("EPRT", "PORT" where that is unknown, and never over IPv6, which PORT cannot
    // name). No place to listen, or a refusal, is a data connection that cannot be made in this
    // mode.
    [[nodiscard]] TcpSocket ListenForActiveData(const FtpClient& settings) {
        TcpSocket listener;
        IpEndpoint listening;
        try {
            listener = TcpSocket::Listen(Local.Address, SocketUse::BulkReceive, settings.Stop);
            listening = listener.LocalEndpoint();
        } catch (const SocketError& error) {
            NetworkFailure(L"Listening for the data connection failed", error, kNoData);
        }
        const bool v6 = listening.Address.Family == IpFamily::V6;
        FtpReply reply =
            Command(std::string("EPRT |") + (v6 ? '2' : '1') + '|' + FormatIp(listening.Address) +
                        '|' + std::to_string(listening.Port) + '|',
                    settings.ReadTimeout);
        if (IsPermanentNegative(reply.Code) && !v6) {
            reply = Command("PORT " + PortArgument(listening), settings.ReadTimeout);
        }
        if (!IsPositiveCompletion(reply.Code)) {
            Refused(L"The server refused an active data connection", reply, kNoData);
        }
        return listener;
    }

    // Over TLS, the size of `remoteName` as the server gives it to "SIZE" (RFC 3659), asked on
    // the protected control connection before the data connection is set up: a secure stream
    // cut off without the server's close can only be judged by a size, and many servers name
    // none in their 150 reply. A refusal or an answer that is no size gives none; plain FTP asks
    // nothing (its stream's end is the server's close).
    [[nodiscard]] std::optional<std::uint64_t> AskSize(const std::wstring& remoteName,
                                                       const FtpClient& settings) {
        if (!Tls) {
            return std::nullopt;
        }
        const FtpReply reply = Command("SIZE " + WideToUtf8(remoteName), settings.ReadTimeout);
        if (reply.Code != 213) {
            return std::nullopt;
        }
        return ParseSizeReply(reply.LastText);
    }

    // "RETR": the server must answer that the transfer starts; returns its reply. 425 says that
    // the server could not open the data connection. In active mode many servers connect to us
    // before they answer, so an answer that does not come is a connection that did not come.
    FtpReply StartRetrieval(const std::wstring& remoteName, const FtpClient& settings) {
        Send("RETR " + WideToUtf8(remoteName), settings.ReadTimeout);
        const FtpReply start =
            Read(settings.ReadTimeout, settings.Passive ? FtpFailureKind::Other : kNoData);
        if (start.Code == 425) {
            Refused(L"The server could not open the data connection", start, kNoData);
        }
        if (!IsPositivePreliminary(start.Code)) {
            Refused(L"The server refused to send the file", start);
        }
        return start;
    }

    // With TLS: "AUTH TLS", the handshake and the server's check, "PBSZ 0", "PROT P". Nothing of
    // the login has been sent before; a refusal anywhere ends the attempt, never falling back to
    // plain FTP.
    void StartTls(const FtpClient& settings) {
        const FtpReply auth = Command("AUTH TLS", settings.ReadTimeout);
        if (auth.Code != 234) {
            Refused(L"The server refused a secure connection", auth);
        }
        // Anything after the 234 reply and before the handshake did not come through TLS, and
        // would otherwise be read as the server's next reply once the session is up.
        if (End != Begin) {
            Control.reset();
            throw FtpError(L"The server sent text after accepting a secure connection", 0, 0);
        }
        try {
            Control = Tls->Secure(std::move(Control), DeadlineAfter(settings.ConnectTimeout),
                                  TlsLink::First);
        } catch (const SocketError& error) {
            Control.reset();
            NetworkFailure(L"The secure connection failed", error);
        }
        const FtpReply size = Command("PBSZ 0", settings.ReadTimeout);
        if (!IsPositiveCompletion(size.Code)) {
            Refused(L"The server refused the protection buffer size", size);
        }
        const FtpReply protection = Command("PROT P", settings.ReadTimeout);
        if (!IsPositiveCompletion(protection.Code)) {
            Refused(L"The server refused to protect the data connections", protection);
        }
    }

    // The data connection as it is used: secured when the control connection is, after the
    // server's 150 (the server starts its side of the handshake only then).
    [[nodiscard]] std::unique_ptr<Transport> UseData(TcpSocket data, const FtpClient& settings) {
        auto plain = std::make_unique<TcpSocket>(std::move(data));
        if (!Tls) {
            return plain;
        }
        try {
            return Tls->Secure(std::move(plain), DeadlineAfter(settings.ConnectTimeout),
                               TlsLink::Resuming);
        } catch (const SocketError& error) {
            NetworkFailure(L"The secure data connection failed", error);
        }
    }

    // Active mode: the server's data connection, within ListenTimeout. When none comes, the
    // server may still be trying, and its final reply to RETR could come at any moment and be
    // taken for the reply to the next command: the session is ended (QUIT) and closed.
    [[nodiscard]] TcpSocket AcceptServerData(TcpSocket& listener, const FtpClient& settings) {
        const Deadline deadline = DeadlineAfter(settings.ListenTimeout);
        try {
            for (;;) {
                IpEndpoint from;
                TcpSocket accepted = listener.Accept(deadline, from);
                // Only the server itself may deliver the file; a connection from anywhere else
                // is closed and the wait goes on.
                if (from.Address == Peer.Address) {
                    listener.Close();
                    return accepted;
                }
            }
        } catch (const SocketError& error) {
            listener.Close();
            QuitAndClose(settings.ReadTimeout);
            NetworkFailure(L"The server did not open the data connection", error, kNoData);
        }
    }

    // Ends the session as FTP asks, where the connection still stands: "QUIT", then its reply
    // (221) or the server's close, replies still owed to earlier commands passed over, all within
    // `timeoutMs`; then closes the connection. Failures are swallowed: quitting is a courtesy.
    void QuitAndClose(int timeoutMs) noexcept {
        if (!Control) {
            return;
        }
        try {
            const Deadline deadline = DeadlineAfter(timeoutMs);
            Control->SendAll("QUIT\r\n", deadline);
            // A late reply to RETR (425, 226) may come first; a handful of replies is plenty.
            for (int reply = 0; reply < 4; ++reply) {
                FtpReplyParser parser;
                while (!parser.AddLine(ReadLine(deadline))) {
                }
                if (parser.Reply().Code == 221) {
                    break;
                }
            }
        } catch (...) {
            // The connection is closed below whatever happened.
        }
        Control.reset();
    }

    // The server's greeting, after any preliminary "120" lines, all of it within `timeoutMs`: a
    // server that sends "120" just before each bound cannot hold the connection for several. A
    // 421, or a connection closed (or reset) before anything arrived, is a busy server
    // (FtpFailureKind::ServerBusy).
    [[nodiscard]] FtpReply ReadGreeting(int timeoutMs) {
        const Deadline deadline = DeadlineAfter(timeoutMs);
        FtpReply greeting;
        try {
            greeting = ReadBy(deadline, timeoutMs);
            for (int i = 0; i < kMaxPreliminaryGreetings && IsPositivePreliminary(greeting.Code);
                 ++i) {
                greeting = ReadBy(deadline, timeoutMs);
            }
        } catch (const FtpError& error) {
            const bool cutOff = PeerClosed || (error.OsError() != 0 && error.ReplyCode() == 0);
            if (cutOff && !ReceivedAny) {
                throw FtpError(L"The server closed the connection before its greeting", 0,
                               error.OsError(), FtpFailureKind::ServerBusy);
            }
            throw;
        }
        if (greeting.Code == 421) {
            Refused(L"The server is busy", greeting, FtpFailureKind::ServerBusy);
        }
        if (greeting.Code != 220) {
            Refused(L"The server refused the connection", greeting);
        }
        Greeted = true;
        return greeting;
    }

    // The server's final reply must report the transfer complete.
    void CheckCompletion(const FtpClient& settings) {
        const FtpReply done = Read(settings.ReadTimeout);
        if (!IsPositiveCompletion(done.Code)) {
            Refused(L"The transfer did not complete", done);
        }
    }

  private:
    // The next line without its CR LF (a bare LF is accepted too).
    std::string_view ReadLine(Deadline deadline) {
        for (;;) {
            const auto* begin = Buffer.data() + Begin;
            const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', End - Begin));
            if (newline != nullptr) {
                std::size_t length = static_cast<std::size_t>(newline - begin);
                Begin += length + 1;
                if (length > 0 && begin[length - 1] == '\r') {
                    --length;
                }
                return {begin, length};
            }
            if (End - Begin > kMaxReplyLineLength + 1) {
                throw FtpError(L"The server sent an overlong reply line", 0, 0);
            }
            if (Begin > 0) {
                std::memmove(Buffer.data(), Buffer.data() + Begin, End - Begin);
                End -= Begin;
                Begin = 0;
            }
            const std::size_t got =
                Control->Receive(Buffer.data() + End, Buffer.size() - End, deadline);
            if (got == 0) {
                PeerClosed = true;
                throw FtpError(L"The server closed the connection", 0, 0);
            }
            End += got;
            ReceivedAny = true;
        }
    }
};

FtpClient::FtpClient() = default;
FtpClient::~FtpClient() = default;

bool FtpClient::Connected() const {
    return session_ && session_->Control;
}

TlsPeer FtpClient::TlsInfo() const {
    return tlsPeer_;
}

void FtpClient::Connect() {
    if (Connected()) {
        throw FtpError(L"The client is already connected", 0, 0);
    }
    session_.reset();
    const std::optional<IpAddress> address = ParseIp(Host);
    if (!address) {
        throw FtpError(L"The server address is neither IPv4 dotted decimal nor an IPv6 address", 0,
                       0);
    }
    if (Port <= 0 || Port > 65535) {
        throw FtpError(L"The server port is out of range", 0, 0);
    }
    CheckArgument(ServerHOST, L"The site name");
    CheckArgument(Username, L"The user name");
    CheckArgument(Password, L"The password");
    tlsPeer_ = TlsPeer{};

    auto session = std::make_unique<Session>();
    // Malformed security settings end the attempt here, before the server hears of it.
    if (Security == FtpSecurity::Malformed) {
        throw FtpError(L"The secure connection setting is malformed", 0, 0);
    }
    if (!TlsKeyPinsWellFormed(TlsKeyPins)) {
        throw FtpError(L"The server key pin setting is malformed", 0, 0);
    }
    if (Security == FtpSecurity::TlsRequired) {
        try {
            session->Tls = std::make_unique<TlsContext>(TlsSettings{TlsServerName, TlsKeyPins});
        } catch (const SocketError& error) {
            NetworkFailure(L"TLS cannot be used", error);
        }
    }
    try {
        auto control = std::make_unique<TcpSocket>(
            TcpSocket::Connect({*address, static_cast<std::uint16_t>(Port)},
                               DeadlineAfter(ConnectTimeout), SocketUse::Dialogue, Stop));
        session->Peer = control->PeerEndpoint();
        session->Local = control->LocalEndpoint();
        session->Control = std::move(control);
    } catch (const SocketError& error) {
        NetworkFailure(L"Connecting to the server failed", error, FtpFailureKind::NoConnection);
    }

    (void)session->ReadGreeting(ReadTimeout);

    if (!ServerHOST.empty()) {
        // Whatever the server answers, the login goes on: a server without virtual hosts may
        // refuse HOST and still accept the user.
        (void)session->Command("HOST " + WideToUtf8(ServerHOST), ReadTimeout);
    }

    if (session->Tls) {
        // What the handshake learnt stays readable after a refusal, for the deployers' check.
        try {
            session->StartTls(*this);
        } catch (...) {
            tlsPeer_ = session->Tls->FirstPeer();
            throw;
        }
        tlsPeer_ = session->Tls->FirstPeer();
    }

    const FtpReply user = session->Command("USER " + WideToUtf8(Username), ReadTimeout);
    if (user.Code == 331) {
        const FtpReply passReply = session->Command("PASS " + WideToUtf8(Password), ReadTimeout);
        if (passReply.Code == 332) {
            Refused(L"The server asks for an account, and none is configured", passReply);
        }
        if (passReply.Code != 230 && passReply.Code != 202) {
            Refused(L"The server refused the login", passReply);
        }
    } else if (user.Code == 332) {
        Refused(L"The server asks for an account, and none is configured", user);
    } else if (user.Code != 230) {
        Refused(L"The server refused the user name", user);
    }

    const FtpReply type = session->Command("TYPE I", ReadTimeout);
    if (!IsPositiveCompletion(type.Code)) {
        Refused(L"The server refused binary transfers", type);
    }
    session_ = std::move(session);
}

void FtpClient::Disconnect() {
    if (!Connected()) {
        session_.reset();
        return;
    }
    session_->QuitAndClose(ReadTimeout);
    session_.reset();
}

void FtpClient::ChangeDir(const std::wstring& folder) {
    CheckArgument(folder, L"The folder name");
    if (!Connected()) {
        throw FtpError(L"The client is not connected", 0, 0);
    }
    const FtpReply reply = session_->Command("CWD " + WideToUtf8(folder), ReadTimeout);
    if (!IsPositiveCompletion(reply.Code)) {
        Refused(L"The server refused to change the folder", reply);
    }
}

void FtpClient::Get(const std::wstring& remoteName, const std::filesystem::path& localPath,
                    bool overwrite, bool resume) {
    CheckArgument(remoteName, L"The file name");
    if (!Connected()) {
        throw FtpError(L"The client is not connected", 0, 0);
    }
    const Deadline deadline = DeadlineAfter(MaxTransferMs);
    writtenFile_.reset();
    NewFile file = PrepareLocalFile(localPath, overwrite, resume);
    const FileFacts written = file.Facts();

    Session& session = *session_;
    const std::optional<std::uint64_t> sized = session.AskSize(remoteName, *this);
    TcpSocket data;
    TcpSocket listener;
    if (Passive) {
        data = session.OpenPassiveData(*this);
    } else {
        listener = session.ListenForActiveData(*this);
    }
    const FtpReply start = session.StartRetrieval(remoteName, *this);
    if (!Passive) {
        data = session.AcceptServerData(listener, *this);
    }
    const std::unique_ptr<Transport> stream = session.UseData(std::move(data), *this);
    std::optional<std::uint64_t> announced = ParseAnnouncedSize(start.LastText);
    if (!announced) {
        announced = sized;
    }
    CopyEnd copied;
    try {
        copied = CopyIntoFile(*stream, file, BoundsOf(*this, deadline), 0, announced, Progress);
    } catch (const TransferError& error) {
        throw FtpError(error.Message(), 0, error.OsError());
    }
    stream->Close();
    try {
        file.Close();
    } catch (const EInOutError& error) {
        FileFailure(L"Cannot write the local file", error);
    }
    session.CheckCompletion(*this);
    try {
        JudgeEnd(copied, announced, L"The secure data connection ended without the server's close");
    } catch (const TransferError& error) {
        throw FtpError(error.Message(), 0, error.OsError());
    }
    writtenFile_ = written;
}

}  // namespace kestrin
