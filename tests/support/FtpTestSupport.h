#pragma once

// What the client and session tests share: where the fixture's FTP servers keep their files and
// command logs, a client set up for them, scratch folders, and file comparison.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/Ftp/FtpClient.h"
#include "StrLib/StrLib.h"
#include "tests/support/Files.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"

namespace kestrin::test {

// The user every server of these tests knows, and the site of ProFTPD's virtual host (the
// credentials of the set "ftp" in tests/servers/addresses; the set "tls" has the same).
inline constexpr const wchar_t* kUser = servers::ftp::kWideUser;
inline constexpr const wchar_t* kPassword = servers::ftp::kWidePassword;
inline constexpr const wchar_t* kSite = servers::ftp::kWideSite;

// The client set up for the test server at `address` (port 21, kUser, kPassword, HOST kSite), in
// the mode `passive`, with every time-out `timeoutMs`.
inline void ConfigureTestClient(FtpClient& client, const std::string& address, bool passive,
                                int timeoutMs = 15000) {
    client.Host = Utf8ToWide(address);
    client.Port = 21;
    client.Username = kUser;
    client.Password = kPassword;
    client.ServerHOST = kSite;
    client.Passive = passive;
    client.ConnectTimeout = timeoutMs;
    client.ListenTimeout = timeoutMs;
    client.ReadTimeout = timeoutMs;
    client.TransferTimeout = timeoutMs;
}

// The folder of tests/servers/ftp-servers, as this build's programs see it (under Wine, the
// Unix path behind drive Z:).
inline std::filesystem::path ServerState() {
    return std::filesystem::path(KESTRIN_FTP_STATE);
}

// The folder that holds the test files on the servers.
inline std::filesystem::path ServerUpdates() {
    return ServerState() / "root" / "kestrin" / "Updates";
}

// True when both files exist and hold the same bytes; compared in chunks, so large files are fine.
inline bool SameContent(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    if (std::filesystem::file_size(a, error) != std::filesystem::file_size(b, error) || error) {
        return false;
    }
    std::ifstream x(a, std::ios::binary);
    std::ifstream y(b, std::ios::binary);
    std::vector<char> bufferX(1 << 16);
    std::vector<char> bufferY(1 << 16);
    while (x && y) {
        x.read(bufferX.data(), static_cast<std::streamsize>(bufferX.size()));
        y.read(bufferY.data(), static_cast<std::streamsize>(bufferY.size()));
        if (x.gcount() != y.gcount() ||
            !std::equal(bufferX.begin(), bufferX.begin() + x.gcount(), bufferY.begin())) {
            return false;
        }
    }
    return true;
}

// The commands that one test server receives from the moment this object is made: each line of
// its log is "COMMAND ARGUMENT". Each server address is used by one test at a time, so the new
// lines are this test's own.
class CommandLog {
  public:
    explicit CommandLog(const std::string& address)
        : path_(ServerState() / "logs" / LogName(address)) {
        std::error_code error;
        start_ = std::filesystem::file_size(path_, error);
        if (error) {
            start_ = 0;
        }
    }

    // The lines logged since construction, trailing blanks removed. Servers may log a command
    // a moment after answering it, so this waits up to two seconds for `lastExpected` to appear
    // as the last line (or returns at once when it is empty).
    [[nodiscard]] std::vector<std::string> Lines(const std::string& lastExpected = "") const {
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            lines.clear();
            std::ifstream in(path_, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(start_));
            std::string line;
            while (std::getline(in, line)) {
                while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
                    line.pop_back();
                }
                lines.push_back(line);
            }
            if (lastExpected.empty() || (!lines.empty() && lines.back() == lastExpected) ||
                std::chrono::steady_clock::now() > deadline) {
                return lines;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

  private:
    // The launchers name a log after its address, "-" standing for ":" (no Windows name holds one).
    static std::string LogName(std::string address) {
        std::replace(address.begin(), address.end(), ':', '-');
        return address + ".log";
    }

    std::filesystem::path path_;
    std::uintmax_t start_ = 0;
};

}  // namespace kestrin::test
