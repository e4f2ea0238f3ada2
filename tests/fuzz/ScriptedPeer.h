#pragma once

// The server's side of one FTP dialogue, played from a script on loopback, for the client
// fuzzer. The peer has its own plain POSIX sockets: none of the code under test serves it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrin::fuzz {

// A script has one directive per line; its first character says what to do, the rest of the
// line is its text. In texts sent on the control connection, "{port}" stands for the data port
// of the peer's passive listener, "{p1,p2}" for that port as a PASV reply writes it, and "{pasv}"
// for "127,0,0,1,{p1,p2}".
//   >text   send text and CR LF on the control connection
//   +text   send text with no line end (a reply may be split, or never ended)
//   Ltext   send text and a bare LF
//   <       wait for the client's next command line
//   Dtext   a data connection that carries text and then closes: accepted on the passive
//           listener, or, after the client sent EPRT or PORT, opened to the port it named
//   Zcount  the same with `count` bytes of a fixed pattern (at most 4 MiB)
//   Ftext   active mode only: a data connection from another address (127.0.0.2), carrying text
//   Xtext   a data connection that carries text and is then reset instead of closed
//   H       hold: send nothing for longer than the client's time-outs
//   C       close the control connection
// Other lines are ignored. The script ends early when the client closes the control connection,
// and every step and the whole script are bounded in time, so a run always ends.
class ScriptedPeer {
  public:
    // The client's time-out that the script's waits are measured against.
    static constexpr int kClientTimeoutMs = 50;

    // Listens on 127.0.0.1 (control and passive data port, both chosen by the system) and plays
    // `script` on a thread of its own. Aborts when loopback sockets cannot be had.
    explicit ScriptedPeer(std::string_view script);
    // Waits for the script to end (Finish).
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    [[nodiscard]] std::uint16_t ControlPort() const noexcept { return controlPort_; }

    // Waits until the script has ended and every socket of the peer is closed.
    void Finish();

    // A data connection from the peer's own address and what the script had it carry.
    struct DataConnection {
        std::string Payload;
        bool Complete = false;  // every byte was sent before it was closed (or reset)
    };

    // The data connections from the peer's own address so far, in the order they were opened.
    [[nodiscard]] std::vector<DataConnection> DataConnections() const;

    // The command lines the client sent, each with its line end.
    [[nodiscard]] std::vector<std::string> Commands() const;

  private:
    void Play();
    void Data(char kind, std::string payload);
    bool ReadCommand(std::chrono::steady_clock::time_point deadline);
    void Hold(std::chrono::steady_clock::time_point until);

    std::vector<std::string> script_;
    int controlListener_ = -1;
    int dataListener_ = -1;
    int control_ = -1;
    std::uint16_t controlPort_ = 0;
    std::uint16_t dataPort_ = 0;
    std::uint16_t activePort_ = 0;  // the client's port named in its last EPRT or PORT; 0: passive
    bool clientGone_ = false;
    std::string received_;
    mutable std::mutex mutex_;
    std::vector<DataConnection> dataConnections_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

}  // namespace kestrin::fuzz
