#include "Platform/Ftp/FtpClient.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>

#include "Platform/Ftp/FtpReply.h"
#include "Platform/Net/Socket.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

// The data of a transfer passes through one buffer of this size: memory does not grow with the
// file.
constexpr std::size_t kTransferBufferSize = 64 * 1024;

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

// Overwrites a buffer that held a secret before it is released.
void Wipe(std::string& text) noexcept {
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        p[i] = 0;
    }
    text.clear();
}

[[noreturn]] void Refused(const wchar_t* what, const FtpReply& reply) {
    throw FtpError(std::wstring(what) + L" (reply " + std::to_wstring(reply.Code) + L")",
                   reply.Code, 0);
}

[[noreturn]] void NetworkFailure(const wchar_t* what, const SocketError& error) {
    throw FtpError(std::wstring(what) + L": " + error.Message(), 0, error.OsError());
}

std::string PortArgument(const Ipv4Endpoint& endpoint) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((endpoint.Address >> shift) & 0xFF) + ',';
    }
    return text + std::to_string(endpoint.Port >> 8) + ',' + std::to_string(endpoint.Port & 0xFF);
}

}  // namespace

// The open control connection and what was learnt about it.
struct FtpClient::Session {
    TcpSocket Control;
    Ipv4Endpoint Peer;
    Ipv4Endpoint Local;
    // Bytes received on the control connection and not yet consumed: [Begin, End).
    std::array<char, kMaxReplyLineLength + 2> Buffer{};
    std::size_t Begin = 0;
    std::size_t End = 0;

    // Sends one command line within `timeoutMs`.
    void Send(std::string line, int timeoutMs) {
        line += "\r\n";
        try {
            Control.SendAll(line, DeadlineAfter(timeoutMs));
        } catch (const SocketError& error) {
            Wipe(line);
            Control.Close();
            NetworkFailure(L"Sending a command failed", error);
        }
        Wipe(line);
    }

    // Reads one complete reply; the whole reply must arrive within `timeoutMs`. A failure leaves
    // the connection's state unknown, so it closes the connection.
    [[nodiscard]] FtpReply Read(int timeoutMs) {
        const Deadline deadline = DeadlineAfter(timeoutMs);
        FtpReplyParser parser;
        try {
            while (!parser.AddLine(ReadLine(deadline))) {
            }
        } catch (const SocketError& error) {
            Control.Close();
            NetworkFailure(L"Reading the server's reply failed", error);
        } catch (...) {
            Control.Close();
            throw;
        }
        return parser.Reply();
    }

    // Sends a command and reads its reply.
    [[nodiscard]] FtpReply Command(std::string line, int timeoutMs) {
        Send(std::move(line), timeoutMs);
        return Read(timeoutMs);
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
                Control.Receive(Buffer.data() + End, Buffer.size() - End, deadline);
            if (got == 0) {
                throw FtpError(L"The server closed the connection", 0, 0);
            }
            End += got;
        }
    }
};

FtpClient::FtpClient() = default;
FtpClient::~FtpClient() = default;

bool FtpClient::Connected() const {
    return session_ && session_->Control.Valid();
}

void FtpClient::Connect() {
    if (Connected()) {
        throw FtpError(L"The client is already connected", 0, 0);
    }
    session_.reset();
    const std::optional<std::uint32_t> address = ParseIpv4(Host);
    if (!address) {
        throw FtpError(L"The server address is not an IPv4 address in dotted decimal", 0, 0);
    }
    if (Port <= 0 || Port > 65535) {
        throw FtpError(L"The server port is out of range", 0, 0);
    }
    CheckArgument(ServerHOST, L"The site name");
    CheckArgument(Username, L"The user name");
    CheckArgument(Password, L"The password");

    auto session = std::make_unique<Session>();
    try {
        session->Control = TcpSocket::Connect({*address, static_cast<std::uint16_t>(Port)},
                                              DeadlineAfter(ConnectTimeout));
        session->Peer = session->Control.PeerEndpoint();
        session->Local = session->Control.LocalEndpoint();
    } catch (const SocketError& error) {
        NetworkFailure(L"Connecting to the server failed", error);
    }

    FtpReply greeting = session->Read(ReadTimeout);
    for (int i = 0; i < kMaxPreliminaryGreetings && IsPositivePreliminary(greeting.Code); ++i) {
        greeting = session->Read(ReadTimeout);
    }
    if (greeting.Code != 220) {
        Refused(L"The server refused the connection", greeting);
    }

    if (!ServerHOST.empty()) {
        // Whatever the server answers, the login goes on: a server without virtual hosts may
        // refuse HOST and still accept the user.
        (void)session->Command("HOST " + WideToUtf8(ServerHOST), ReadTimeout);
    }

    const FtpReply user = session->Command("USER " + WideToUtf8(Username), ReadTimeout);
    if (user.Code == 331) {
        std::string pass = "PASS " + WideToUtf8(Password);
        const FtpReply passReply = session->Command(std::move(pass), ReadTimeout);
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
    try {
        (void)session_->Command("QUIT", ReadTimeout);
    } catch (...) {
        // Quitting is a courtesy; the connection is closed below whatever happened.
    }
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
    if (resume) {
        throw FtpError(L"Resuming a transfer is not supported", 0, 0);
    }
    CheckArgument(remoteName, L"The file name");
    if (!Connected()) {
        throw FtpError(L"The client is not connected", 0, 0);
    }
    std::error_code error;
    if (!overwrite && std::filesystem::exists(localPath, error)) {
        throw FtpError(L"The local file exists and may not be overwritten", 0, 0);
    }
    if (std::filesystem::is_directory(std::filesystem::symlink_status(localPath, error))) {
        throw FtpError(L"The local path names a folder", 0, 0);
    }
    // A link at the path is removed itself, so the file is never written through it.
    std::filesystem::remove(localPath, error);
    if (error) {
        throw FtpError(L"Cannot delete the local file", 0,
                       static_cast<unsigned long>(error.value()));
    }
    std::ofstream file;
    // Unbuffered: each chunk goes straight from the transfer buffer to the file.
    file.rdbuf()->pubsetbuf(nullptr, 0);
    errno = 0;
    file.open(localPath, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        throw FtpError(L"Cannot create the local file", 0, static_cast<unsigned long>(errno));
    }

    Session& session = *session_;
    TcpSocket data;
    TcpSocket listener;
    if (Passive) {
        int port = 0;
        FtpReply reply = session.Command("EPSV", ReadTimeout);
        if (reply.Code == 229) {
            port = ParseEpsvPort(reply.LastText);
        } else if (IsPermanentNegative(reply.Code)) {
            reply = session.Command("PASV", ReadTimeout);
            if (reply.Code != 227) {
                Refused(L"The server refused a passive data connection", reply);
            }
            port = ParsePasvPort(reply.LastText);
            if (port == 0) {
                port = ParsePasvPort(reply.FirstText);
            }
        } else {
            Refused(L"The server refused a passive data connection", reply);
        }
        if (port == 0) {
            throw FtpError(L"The server named no valid data port", reply.Code, 0);
        }
        // The data connection always goes to the server we are talking to: an address named in
        // the reply could point the client at any other host.
        try {
            data = TcpSocket::Connect({session.Peer.Address, static_cast<std::uint16_t>(port)},
                                      DeadlineAfter(ConnectTimeout));
        } catch (const SocketError& socketError) {
            NetworkFailure(L"Opening the data connection failed", socketError);
        }
    } else {
        Ipv4Endpoint listening;
        try {
            listener = TcpSocket::Listen(session.Local.Address);
            listening = listener.LocalEndpoint();
        } catch (const SocketError& socketError) {
            NetworkFailure(L"Listening for the data connection failed", socketError);
        }
        FtpReply reply = session.Command(
            "EPRT |1|" + FormatIpv4(listening.Address) + '|' + std::to_string(listening.Port) + '|',
            ReadTimeout);
        if (IsPermanentNegative(reply.Code)) {
            reply = session.Command("PORT " + PortArgument(listening), ReadTimeout);
        }
        if (!IsPositiveCompletion(reply.Code)) {
            Refused(L"The server refused an active data connection", reply);
        }
    }

    const FtpReply start = session.Command("RETR " + WideToUtf8(remoteName), ReadTimeout);
    if (!IsPositivePreliminary(start.Code)) {
        Refused(L"The server refused to send the file", start);
    }

    if (!Passive) {
        const Deadline deadline = DeadlineAfter(ListenTimeout);
        try {
            for (;;) {
                Ipv4Endpoint from;
                TcpSocket accepted = listener.Accept(deadline, from);
                // Only the server itself may deliver the file; a connection from anywhere else
                // is closed and the wait goes on.
                if (from.Address == session.Peer.Address) {
                    data = std::move(accepted);
                    break;
                }
            }
        } catch (const SocketError& socketError) {
            NetworkFailure(L"The server did not open the data connection", socketError);
        }
        listener.Close();
    }

    const auto buffer = std::make_unique<char[]>(kTransferBufferSize);
    try {
        for (;;) {
            const std::size_t got =
                data.Receive(buffer.get(), kTransferBufferSize, DeadlineAfter(TransferTimeout));
            if (got == 0) {
                break;
            }
            errno = 0;
            if (!file.write(buffer.get(), static_cast<std::streamsize>(got))) {
                throw FtpError(L"Cannot write the local file", 0,
                               static_cast<unsigned long>(errno));
            }
        }
    } catch (const SocketError& socketError) {
        NetworkFailure(L"Receiving the file failed", socketError);
    }
    data.Close();
    errno = 0;
    file.close();
    if (file.fail()) {
        throw FtpError(L"Cannot write the local file", 0, static_cast<unsigned long>(errno));
    }

    const FtpReply done = session.Read(ReadTimeout);
    if (!IsPositiveCompletion(done.Code)) {
        Refused(L"The transfer did not complete", done);
    }
}

}  // namespace kestrin
