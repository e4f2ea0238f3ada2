// The floor of an FTP download on this machine: the least a client can do to fetch one file in
// passive mode (USER, PASS, TYPE I, EPSV, RETR) with a 1 MiB buffer between recv and write, and
// nothing else: no deadlines, no bounds, no checks beyond the replies' codes. bench/ftp-throughput
// sets our client against it. Linux only.
//
//   ftp_limit ADDRESS USER PATH OUT      PATH as the server names it ("site/Updates/big.bin")
//
// The password comes from the environment variable FTP_PASSWORD. Exit code 0 when the file was
// fetched and the server reported the transfer complete; otherwise 1 with a note on stderr.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::size_t kBufferSize = 1024 * 1024;

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "ftp_limit: %s\n", what.c_str());
    std::exit(1);
}

// A blocking TCP connection to address:port; a silent server ends the program after 15 s.
int ConnectTo(in_addr_t address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Die("cannot create a socket");
    }
    timeval limit{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
        Die("cannot connect");
    }
    return fd;
}

// The control connection: one reply at a time, a line at a time.
class Control {
  public:
    explicit Control(int fd) : fd_(fd) {}

    // The last line of the next reply ("ddd text"), multi-line replies skipped to their end.
    std::string Reply() {
        for (;;) {
            const std::string line = Line();
            if (line.size() >= 4 && line[3] == ' ' &&
                std::isdigit(static_cast<unsigned char>(line[0])) != 0) {
                return line;
            }
        }
    }

    std::string Command(const std::string& command) {
        const std::string line = command + "\r\n";
        if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size())) {
            Die("cannot send " + command.substr(0, 4));
        }
        return Reply();
    }

  private:
    std::string Line() {
        for (;;) {
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
            if (got <= 0) {
                Die("the control connection closed");
            }
            pending_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    int fd_;
    std::string pending_;
};

void Expect(const std::string& reply, char first, const char* what) {
    if (reply.empty() || reply[0] != first) {
        Die(std::string(what) + ": " + reply);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: ftp_limit ADDRESS USER PATH OUT (password in FTP_PASSWORD)\n", stderr);
        return 2;
    }
    in_addr address{};
    if (inet_pton(AF_INET, argv[1], &address) != 1) {
        Die("not an IPv4 address");
    }
    const char* password = std::getenv("FTP_PASSWORD");
    Control control(ConnectTo(address.s_addr, 21));
    Expect(control.Reply(), '2', "greeting");
    Expect(control.Command(std::string("USER ") + argv[2]), '3', "USER");
    Expect(control.Command(std::string("PASS ") + (password ? password : "")), '2', "PASS");
    Expect(control.Command("TYPE I"), '2', "TYPE");
    const std::string epsv = control.Command("EPSV");
    Expect(epsv, '2', "EPSV");
    const std::size_t bars = epsv.find("|||");
    if (bars == std::string::npos) {
        Die("no port in the EPSV reply");
    }
    const int data = ConnectTo(address.s_addr, std::atoi(epsv.c_str() + bars + 3));
    Expect(control.Command(std::string("RETR ") + argv[3]), '1', "RETR");

    const int out = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        Die("cannot create the file");
    }
    const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    for (;;) {
        const ssize_t got = recv(data, buffer.get(), kBufferSize, 0);
        if (got == 0) {
            break;
        }
        if (got < 0 || write(out, buffer.get(), static_cast<std::size_t>(got)) != got) {
            Die("the transfer failed");
        }
    }
    close(data);
    if (close(out) != 0) {
        Die("cannot close the file");
    }
    Expect(control.Reply(), '2', "transfer");
    (void)control.Command("QUIT");
    return 0;
}
