// Fuzzes the whole FTP client against a scripted server: the input is the server's side of one
// dialogue (see ScriptedPeer.h), played on loopback while the client does what the update run
// does: Connect, ChangeDir, Get in passive and then in active mode, Disconnect.
//
// Beyond "no crash, no leak, no hang", every input checks that the client raises nothing but
// FtpError, is not connected after a failed Connect or after Disconnect, keeps the password out
// of its error messages and of every command but PASS, sends well-formed command lines and
// nothing after QUIT, and that a Get that returns has written exactly the bytes the peer sent
// over a data connection of its own address (one that raises, at most the start of them).
//
// A script whose first line is "S" (which the peer ignores) has the client require TLS: then
// the replies before the handshake (the greeting, HOST, AUTH TLS and whatever follows its 234)
// are fuzzed, and the TLS handshake meets the script's bytes. No scripted peer completes a
// handshake, so the login must never be sent, in clear or at all.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "Platform/Ftp/FtpClient.h"
#include "StrLib/StrLib.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/fuzz/ScriptedPeer.h"
#include "tests/support/Files.h"

namespace {

using kestrin::fuzz::Check;
using kestrin::fuzz::ScriptedPeer;
using kestrin::test::ReadAll;

constexpr char kPassword[] = "fuzz-Pa55word";

const std::filesystem::path& LocalFile() {
    static const std::filesystem::path file = kestrin::fuzz::ScratchFile("UpdateContractor.exe");
    return file;
}

// With KESTRIN_FUZZ_VERBOSE set, each operation's outcome is printed: a help for writing seeds.
void Tell(const char* what, const std::string& outcome) {
    static const bool verbose = std::getenv("KESTRIN_FUZZ_VERBOSE") != nullptr;
    if (verbose) {
        std::fprintf(stderr, "  %s: %s\n", what, outcome.c_str());
    }
}

// Runs one client operation; false when it raised FtpError. Any other exception leaves the
// target and ends the run as a finding.
template <typename Operation>
bool Attempt(const char* what, Operation operation) {
    try {
        operation();
        Tell(what, "done");
        return true;
    } catch (const kestrin::FtpError& error) {
        const std::string message = kestrin::WideToUtf8(error.Message());
        Check(message.find(kPassword) == std::string::npos,
              "an error message holding the password");
        Tell(what, message);
        return false;
    }
}

// The local file after a Get on a connected client: it is there in any case (it is created
// before a command is sent). After a Get that returned it holds exactly what one data connection
// of the peer's own address carried in full; after one that raised, the start of what such a
// connection carried, or nothing.
void CheckFile(bool fetched, const std::vector<ScriptedPeer::DataConnection>& connections,
               std::size_t before) {
    std::error_code error;
    Check(std::filesystem::is_regular_file(LocalFile(), error), "no local file after Get");
    const std::string content = ReadAll(LocalFile());
    const auto carried = [&](const ScriptedPeer::DataConnection& connection) {
        return fetched ? connection.Complete && connection.Payload == content
                       : connection.Payload.compare(0, content.size(), content) == 0;
    };
    Check((!fetched && content.empty()) ||
              std::any_of(connections.begin() + static_cast<std::ptrdiff_t>(before),
                          connections.end(), carried),
          fetched ? "a fetched file that the server's own data connection did not carry"
                  : "a file left by a failed Get that holds what no data connection of the "
                    "server carried");
}

void CheckCommands(const std::vector<std::string>& commands, bool secure) {
    bool quit = false;
    bool tls = false;
    std::string afterAuth;
    for (const std::string& line : commands) {
        if (tls) {
            // The client's side of a handshake that cannot succeed: TLS records, which the peer
            // cut wherever a byte looked like a line end. Neither the user nor the password may
            // be among them in clear.
            afterAuth += line;
            continue;
        }
        Check(!quit, "a command after QUIT");
        Check(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0 &&
                  line.find('\r') == line.size() - 2,
              "a command line that is not ended by one CR LF");
        Check(line.find(kPassword) == std::string::npos ||
                  line == std::string("PASS ") + kPassword + "\r\n",
              "the password outside its PASS command");
        Check(!secure || (line.rfind("USER", 0) != 0 && line.rfind("PASS", 0) != 0),
              "the login sent without a secure session");
        quit = line == "QUIT\r\n";
        tls = secure && line == "AUTH TLS\r\n";
    }
    Check(afterAuth.find("USER fuzz") == std::string::npos &&
              afterAuth.find(kPassword) == std::string::npos,
          "the login in clear after AUTH TLS");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScriptedPeer peer(std::string_view(reinterpret_cast<const char*>(data), size));
    kestrin::FtpClient client;
    client.Host = L"127.0.0.1";
    client.Port = peer.ControlPort();
    client.Username = L"fuzz";
    client.Password = kestrin::Utf8ToWide(kPassword);
    client.ServerHOST = L"kestrin";
    client.ConnectTimeout = ScriptedPeer::kClientTimeoutMs;
    client.ListenTimeout = ScriptedPeer::kClientTimeoutMs;
    client.ReadTimeout = ScriptedPeer::kClientTimeoutMs;
    client.TransferTimeout = ScriptedPeer::kClientTimeoutMs;
    const bool secure = size >= 1 && data[0] == 'S' && (size == 1 || data[1] == '\n');
    if (secure) {
        client.Security = kestrin::FtpSecurity::TlsRequired;
        client.TlsServerName = L"kestrin";
    }

    if (!Attempt("Connect", [&] { client.Connect(); })) {
        Check(!client.Connected(), "connected after a failed Connect");
    }
    if (client.Connected()) {
        (void)Attempt("ChangeDir", [&] { client.ChangeDir(L"kestrin/Updates/"); });
    }
    for (const bool passive : {true, false}) {
        if (!client.Connected()) {
            break;
        }
        client.Passive = passive;
        const std::size_t before = peer.DataConnections().size();
        const bool fetched = Attempt(passive ? "Get (passive)" : "Get (active)", [&] {
            client.Get(L"UpdateContractor.exe", LocalFile(), true, false);
        });
        CheckFile(fetched, peer.DataConnections(), before);
    }
    client.Disconnect();
    Check(!client.Connected(), "connected after Disconnect");
    peer.Finish();
    CheckCommands(peer.Commands(), secure);
    std::error_code error;
    std::filesystem::remove(LocalFile(), error);
    return 0;
}
