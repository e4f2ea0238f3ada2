/*
 * Plays a scripted FTP server on a thread of its own. The constructor cuts the script into lines
 * and opens both listeners before it starts Play, which accepts the control connection and turns
 * each line into a send, a read, a hold or a data connection. ReadCommand stores the port of an
 * active-mode command in activePort_, and Data reads it to choose between connecting out and
 * accepting. A step that finds the control connection lost sets clientGone_, which ends the loop.
 * The mutex covers only the two recorded lists; Finish joins the thread before it touches the
 * sockets.
 */
#include "tests/fuzz/ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "tests/fuzz/FuzzSupport.h"

namespace kestrin::fuzz {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMaxDirectives = 64;
// Shared by all Z lines of one script: after 3 MiB, a further request for 2 MiB gets 1 MiB.
constexpr std::size_t kMaxPatternBytes = 4 << 20;
// Bounds on the peer's own waits: one step, and the whole script.
constexpr milliseconds kStepTime(250);
constexpr milliseconds kScriptTime(1500);
// In host byte order, as Address expects; it does the conversion.
constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr std::uint32_t kForeign = 0x7F000002;

sockaddr_in Address(std::uint32_t address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = htonl(address);
    result.sin_port = htons(port);
    return result;
}

// Binds to port 0, so the system picks a free port, and reads the choice back into `port`. The
// caller owns the returned descriptor.
int ListenOnLoopback(std::uint16_t& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(fd >= 0, "the peer cannot create a socket");
    sockaddr_in address = Address(kLoopback, 0);
    Check(
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 4) == 0,
        "the peer cannot listen on loopback");
    socklen_t length = sizeof(address);
    Check(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "the peer cannot name its port");
    port = ntohs(address.sin_port);
    return fd;
}

// Resetting to -1 makes a second call harmless: Finish may run explicitly and then again from the
// destructor.
void CloseFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so the last fraction of a millisecond still waits 1 ms instead of counting
        // as expired.
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        // An error or hang-up also counts as ready; the caller's next socket call then reports it.
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        if (!WaitFor(fd, POLLOUT, deadline)) {
            return false;
        }
        // Accepted sockets are blocking, so MSG_DONTWAIT keeps a large send from outlasting the
        // deadline. MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that
        // would end the process.
        const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    return true;
}

int Accept(int listener, Clock::time_point deadline) {
    if (!WaitFor(listener, POLLIN, deadline)) {
        return -1;
    }
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Accepts a data connection on `listener` until `deadline`, and gives up at once when the client
// closes the control connection meanwhile (`clientGone` is then set): a client that has given up
// never connects, and waiting for it would only slow the fuzzing down.
int AcceptData(int listener, int control, Clock::time_point deadline, bool& clientGone) {
    bool watchControl = true;
    for (;;) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return -1;
        }
        pollfd entries[2] = {{listener, POLLIN, 0}, {control, POLLIN, 0}};
        const int ready = poll(entries, watchControl ? 2 : 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
        // Tested before the control connection, so a client that connects and then hangs up still
        // gets its data.
        if (ready > 0 && entries[0].revents != 0) {
            return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (ready > 0 && watchControl && entries[1].revents != 0) {
            char byte = 0;
            // Peeking leaves a waiting command in the socket for ReadCommand. The watch then
            // stops, because poll would report the same unread byte at once each time and the loop
            // would spin.
            if (recv(control, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
                clientGone = true;
                return -1;
            }
            // A command is waiting for a later step; only its end is of interest here.
            watchControl = false;
        }
    }
}

// Connects from `from` (port chosen by the system) to `port` of loopback; -1 when that fails.
int ConnectFrom(std::uint32_t from, std::uint16_t port, Clock::time_point deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in local = Address(from, 0);
    sockaddr_in remote = Address(kLoopback, port);
    // Binding first fixes the source address the client sees. The socket is non-blocking, so
    // connect normally returns EINPROGRESS and the wait below can be bounded.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 &&
         errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof(error);
    if (!WaitFor(fd, POLLOUT, deadline) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The search resumes behind the inserted text, so a replacement is never expanded again. `what`
// must not be empty, or the search would match without end.
std::string Replace(std::string text, std::string_view what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// The port of "EPRT |1|address|port|" (any delimiter) or "PORT h1,h2,h3,h4,p1,p2"; 0 when none.
std::uint16_t ActivePort(std::string_view line) {
    unsigned value = 0;
    if (line.substr(0, 5) == "EPRT " && line.size() > 5) {
        const char delimiter = line[5];
        std::size_t at = 5;
        for (int field = 0; field < 2 && at != std::string_view::npos; ++field) {
            at = line.find(delimiter, at + 1);
        }
        if (at == std::string_view::npos) {
            return 0;
        }
        std::from_chars(line.data() + at + 1, line.data() + line.size(), value);
    } else if (line.substr(0, 5) == "PORT ") {
        unsigned numbers[6] = {};
        const char* at = line.data() + 5;
        const char* end = line.data() + line.size();
        for (unsigned& number : numbers) {
            const auto parsed = std::from_chars(at, end, number);
            if (parsed.ec != std::errc()) {
                return 0;
            }
            at = parsed.ptr < end ? parsed.ptr + 1 : end;
        }
        // The port comes as high and low byte: "19,136" gives 19 * 256 + 136 = 5000.
        value = numbers[4] * 256 + numbers[5];
    }
    // A port that is out of range or unreadable becomes 0, which Data takes as passive mode.
    return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

}  // namespace

// Empty lines are dropped and do not count towards the limit, so Play can read line[0] of each
// entry. Both ports are known and listening before the thread starts, so a client may connect as
// soon as the constructor returns.
ScriptedPeer::ScriptedPeer(std::string_view script) {
    while (!script.empty() && script_.size() < kMaxDirectives) {
        const std::size_t end = script.find('\n');
        std::string line(script.substr(0, end));
        script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            script_.push_back(std::move(line));
        }
    }
    controlListener_ = ListenOnLoopback(controlPort_);
    dataListener_ = ListenOnLoopback(dataPort_);
    thread_ = std::thread([this] { Play(); });
}

ScriptedPeer::~ScriptedPeer() {
    Finish();
}

// The join comes first because Play uses these descriptors without a lock.
void ScriptedPeer::Finish() {
    if (thread_.joinable()) {
        thread_.join();
    }
    CloseFd(control_);
    CloseFd(controlListener_);
    CloseFd(dataListener_);
}

std::vector<ScriptedPeer::DataConnection> ScriptedPeer::DataConnections() const {
    const std::lock_guard lock(mutex_);
    return dataConnections_;
}

std::vector<std::string> ScriptedPeer::Commands() const {
    const std::lock_guard lock(mutex_);
    return commands_;
}

void ScriptedPeer::Play() {
    // The time spent waiting for the client to connect counts against the script too.
    const Clock::time_point scriptEnd = Clock::now() + kScriptTime;
    control_ = Accept(controlListener_, scriptEnd);
    if (control_ < 0) {
        return;
    }
    // Data port 5000 is written "19,136".
    const std::string pasvPort =
        std::to_string(dataPort_ >> 8) + ',' + std::to_string(dataPort_ & 0xFF);
    const std::string pasv = "127,0,0,1," + pasvPort;
    std::size_t patternBytes = 0;
    for (const std::string& line : script_) {
        if (clientGone_ || Clock::now() >= scriptEnd) {
            break;
        }
        const std::string text = line.substr(1);
        const auto stepEnd = std::min(scriptEnd, Clock::now() + kStepTime);
        switch (line[0]) {
            case '>':
            case '+':
            case 'L': {
                std::string out = Replace(text, "{port}", std::to_string(dataPort_));
                out = Replace(Replace(out, "{p1,p2}", pasvPort), "{pasv}", pasv);
                if (line[0] == '>') {
                    out += "\r\n";
                } else if (line[0] == 'L') {
                    out += '\n';
                }
                // A send that times out ends the script just as a lost connection does.
                clientGone_ = !SendAll(control_, out, stepEnd);
                break;
            }
            case '<':
                (void)ReadCommand(stepEnd);
                break;
            case 'D':
            case 'F':
            case 'X':
                Data(line[0], text);
                break;
            case 'Z': {
                std::size_t count = 0;
                // Text that is not a number leaves the count at 0, and the data connection then
                // carries nothing.
                std::from_chars(text.data(), text.data() + text.size(), count);
                count = std::min(count, kMaxPatternBytes - patternBytes);
                patternBytes += count;
                std::string payload(count, '\0');
                for (std::size_t i = 0; i < count; ++i) {
                    // The i / 251 term shifts the sequence, so it does not simply repeat every 256
                    // bytes: byte 0 is 0, byte 256 is 1. Misplaced blocks therefore show.
                    payload[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
                }
                Data('D', std::move(payload));
                break;
            }
            case 'H':
                Hold(Clock::now() + milliseconds(3 * kClientTimeoutMs));
                break;
            case 'C':
                // The flag ends the loop, and the close below it does the rest.
                clientGone_ = true;
                break;
            default:
                break;
        }
    }
    CloseFd(control_);
}

// Returns early only when the control connection has ended. A waiting command stays unread, and
// the rest of the time is slept through.
void ScriptedPeer::Hold(Clock::time_point until) {
    // A client that gave up closes the control connection: nothing is left to hold it from.
    if (WaitFor(control_, POLLIN, until)) {
        char byte = 0;
        if (recv(control_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
            clientGone_ = true;
            return;
        }
    }
    std::this_thread::sleep_until(until);
}

// Takes one line per call; bytes received beyond it stay in received_ for the next call, so two
// commands sent together need two '<' steps. An unfinished line is not recorded.
bool ScriptedPeer::ReadCommand(Clock::time_point deadline) {
    for (;;) {
        const std::size_t end = received_.find('\n');
        if (end != std::string::npos) {
            std::string line = received_.substr(0, end + 1);
            received_.erase(0, end + 1);
            const std::string_view command(line);
            if (command.substr(0, 4) == "EPRT" || command.substr(0, 4) == "PORT") {
                activePort_ = ActivePort(command.substr(0, command.find('\r')));
            } else if (command.substr(0, 4) == "EPSV" || command.substr(0, 4) == "PASV") {
                // A passive command cancels an earlier EPRT or PORT, so the next data connection
                // is accepted again.
                activePort_ = 0;
            }
            const std::lock_guard lock(mutex_);
            commands_.push_back(std::move(line));
            return true;
        }
        if (!WaitFor(control_, POLLIN, deadline)) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = recv(control_, buffer, sizeof(buffer), 0);
        if (got <= 0) {
            clientGone_ = true;
            return false;
        }
        received_.append(buffer, static_cast<std::size_t>(got));
    }
}

void ScriptedPeer::Data(char kind, std::string payload) {
    const auto deadline = Clock::now() + kStepTime;
    int fd = -1;
    if (activePort_ != 0) {
        fd = ConnectFrom(kind == 'F' ? kForeign : kLoopback, activePort_, deadline);
    } else {
        fd = AcceptData(dataListener_, control_, deadline, clientGone_);
    }
    if (fd < 0) {
        return;
    }
    // In passive mode the client connects here itself, so an 'F' connection is recorded like the
    // others.
    const bool own = kind != 'F' || activePort_ == 0;
    std::size_t index = 0;
    if (own) {
        const std::lock_guard lock(mutex_);
        index = dataConnections_.size();
        // Recorded before sending, so the entry exists even if the transfer breaks off.
        dataConnections_.push_back({payload, false});
    }
    // A large payload gets the time a loopback transfer of it needs, and no more.
    const bool sent =
        SendAll(fd, payload, std::max(deadline, Clock::now() + milliseconds(payload.size() >> 12)));
    if (sent && kind == 'X') {
        // Lingering for zero seconds makes close send a reset instead of an orderly end.
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    close(fd);
    if (sent && own) {
        const std::lock_guard lock(mutex_);
        dataConnections_[index].Complete = true;
    }
}

}  // namespace kestrin::fuzz
