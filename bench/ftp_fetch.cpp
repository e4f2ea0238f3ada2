// Fetches one file with our FTP client, set up exactly as the update run sets it up (port 21 and
// 15000 ms time-outs unless told otherwise), for benchmarks and manual checks.
//
//   ftp_fetch --address A [--site S] [--folder F] --file NAME --out PATH [--user U] [--active]
//             [--port N] [--tls required] [--tls-key PINS] [--proxy HOST:PORT|none]
//
// --address takes every form of the setting ServerAddress (addresses, names, IPv6, a list) and is
// walked as the update run walks it (FetchFromServers), from passive mode or, with --active, from
// active mode, its progress reported as the run reports it to its window. --tls and --tls-key are
// the settings ServerTls and ServerTlsKey (the server name checked is S). An https:// folder in
// --address goes through the run's web source (Basic authentication with --user, --tls-key as the
// server's pins, --proxy as the setting ServerProxy: without it the system's proxy; --folder is
// then unused, the folder being the URL's). Without --folder, the updates folder of S. The
// password comes from
// the environment variable FTP_PASSWORD, never from the command line. Exit code 0 when the file was
// fetched; otherwise 1 with the error on standard error (the error texts of the client hold no
// password).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/Transfer/BoundedCopy.h"
#include "StrLib/StrLib.h"
#include "UpdateInfo/ServerWalk.h"
#include "UpdateInfo/ServerSession.h"

namespace {

int Usage() {
    std::fputs(
        "usage: ftp_fetch --address A [--site S] [--folder F] --file NAME --out PATH [--user U] "
        "[--active] [--port N] [--tls required] [--tls-key PINS] [--proxy HOST:PORT|none]\n"
        "(password from the environment "
        "variable FTP_PASSWORD)\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrin;
    Settings settings;
    settings.ServerUser = L"U";
    std::wstring folder;
    std::wstring file;
    std::string out;
    bool active = false;
    int port = kServerPort;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--active") {
            active = true;
            continue;
        }
        if (i + 1 >= argc) {
            return Usage();
        }
        const std::string value = argv[++i];
        if (option == "--address") {
            settings.ServerAddress = Utf8ToWide(value);
        } else if (option == "--site") {
            settings.ServerSite = Utf8ToWide(value);
        } else if (option == "--folder") {
            folder = Utf8ToWide(value);
        } else if (option == "--file") {
            file = Utf8ToWide(value);
        } else if (option == "--out") {
            out = value;
        } else if (option == "--tls") {
            settings.ServerTls = Utf8ToWide(value);
        } else if (option == "--tls-key") {
            settings.ServerTlsKey = Utf8ToWide(value);
        } else if (option == "--proxy") {
            settings.ServerProxy = Utf8ToWide(value);
        } else if (option == "--user") {
            settings.ServerUser = Utf8ToWide(value);
        } else if (option == "--port") {
            char* end = nullptr;
            const long number = std::strtol(value.c_str(), &end, 10);
            if (end == value.c_str() || *end != '\0' || number < 1 || number > 65535) {
                return Usage();
            }
            port = static_cast<int>(number);
        } else {
            return Usage();
        }
    }
    if (settings.ServerAddress.empty() || file.empty() || out.empty()) {
        return Usage();
    }
    if (const char* password = std::getenv("FTP_PASSWORD")) {
        settings.ServerPassword = Utf8ToWide(password);
    }

    FtpClient IdFTP;
    ConfigureUpdateServer(IdFTP, settings);
    IdFTP.Port = port;
    ServerWalkOptions options;
    options.Folder = folder;
    // Told of the download as the update run's window is told of it: the stop heeded at every
    // report, the latest arrival kept under a lock, and a window told at most every 50 ms.
    std::stop_source stop;
    options.Stop = stop.get_token();
    std::mutex arrivalLock;
    std::uint64_t latest = 0;
    std::chrono::steady_clock::time_point told{};
    unsigned long tellings = 0;
    options.Progress = [&](std::uint64_t arrived, std::optional<std::uint64_t>) {
        if (stop.stop_requested()) {
            throw TransferError(L"The run was stopped", 0);
        }
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard<std::mutex> lock(arrivalLock);
        latest = arrived;
        if (now - told >= std::chrono::milliseconds(50)) {
            told = now;
            ++tellings;
        }
    };
    const ServerWalkOutcome outcome =
        FetchFromServers(IdFTP, settings, !active, file, std::filesystem::path(out), options);
    if (!outcome.Fetched) {
        for (const ServerTry& server : outcome.Servers) {
            const std::wstring& why = !server.Error.empty()            ? server.Error
                                      : !server.Transfer.Error.empty() ? server.Transfer.Error
                                                                       : server.Connect.Error;
            std::fprintf(stderr, "ftp_fetch: %ls %ls: %ls\n", server.Entry.c_str(),
                         server.Address.c_str(), why.c_str());
        }
        return 1;
    }
    return 0;
}
