// Many machines updating at once against a farm: N clients on threads of their own, each running
// the update run's walk (FetchFromServers) with the real client, started together, each into a
// file of its own; every copy is compared byte for byte with the served file.
//
//   farm_load --clients N --addresses A[,B...] --site S --expect FILE --out DIR [--user U]
//
// --addresses are what the look-up of the one name "farm.invalid" gives, rotated by one for each
// client as a round-robin name server rotates its answer (no name server is asked). The password
// comes from FTP_PASSWORD. Prints: clients, fetched whole, turned away at first (a busy answer at
// any try), the longest wait of a client, the total time; exit code 0 when every client holds
// the exact file.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "StrLib/StrLib.h"
#include "UpdateInfo/ServerWalk.h"
#include "UpdateInfo/UpdateInfo.h"

namespace {

using namespace kestrin;
using Clock = std::chrono::steady_clock;

int Usage() {
    std::fputs(
        "usage: farm_load --clients N --addresses A[,B...] --site S --expect FILE --out DIR "
        "[--user U] (password from FTP_PASSWORD)\n",
        stderr);
    return 2;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ClientResult {
    bool exact = false;
    bool turnedAway = false;
    std::chrono::milliseconds took{};
    std::string error;
};

}  // namespace

int main(int argc, char** argv) {
    int clients = 0;
    std::vector<IpAddress> addresses;
    Settings settings;
    settings.ServerUser = L"U";
    settings.ServerAddress = L"farm.invalid";
    std::filesystem::path expectFile;
    std::filesystem::path out;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--clients") {
            clients = std::atoi(value.c_str());
        } else if (option == "--addresses") {
            std::size_t from = 0;
            while (from <= value.size()) {
                const std::size_t comma = std::min(value.find(',', from), value.size());
                const std::optional<IpAddress> address =
                    ParseIp(Utf8ToWide(value.substr(from, comma - from)));
                if (!address) {
                    return Usage();
                }
                addresses.push_back(*address);
                from = comma + 1;
            }
        } else if (option == "--site") {
            settings.ServerSite = Utf8ToWide(value);
        } else if (option == "--expect") {
            expectFile = value;
        } else if (option == "--out") {
            out = value;
        } else if (option == "--user") {
            settings.ServerUser = Utf8ToWide(value);
        } else {
            return Usage();
        }
    }
    const char* password = std::getenv("FTP_PASSWORD");
    if (clients <= 0 || addresses.empty() || out.empty() || password == nullptr) {
        return Usage();
    }
    settings.ServerPassword = Utf8ToWide(password);
    const std::string expected = ReadFile(expectFile);
    std::filesystem::create_directories(out);

    std::atomic<unsigned> rotation{0};
    ServerWalkOptions options;
    options.LookUp = [&](const std::string&) {
        std::vector<IpAddress> answer = addresses;
        std::rotate(answer.begin(), answer.begin() + (rotation++ % answer.size()), answer.end());
        return answer;
    };

    std::vector<ClientResult> results(static_cast<std::size_t>(clients));
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            const auto started = Clock::now();
            const std::filesystem::path local = out / ("copy-" + std::to_string(i));
            FtpClient client;
            ConfigureUpdateServer(client, settings);
            const ServerWalkOutcome walk =
                FetchFromServers(client, settings, true, L"UpdateContractor.exe", local, options);
            ClientResult& result = results[i];
            result.took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            for (const ServerTry& server : walk.Servers) {
                result.turnedAway =
                    result.turnedAway || server.Tries > 1 || server.Stage == ServerStage::Busy;
                if (server.Stage != ServerStage::Fetched && result.error.empty()) {
                    result.error = WideToUtf8(server.Address + L": " + server.Connect.Error);
                }
            }
            result.exact = walk.Fetched && ReadFile(local) == expected;
            std::error_code ignored;
            std::filesystem::remove(local, ignored);
        });
    }
    const auto start = Clock::now();
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);

    int exact = 0;
    int turnedAway = 0;
    std::chrono::milliseconds longest{};
    for (const ClientResult& result : results) {
        exact += result.exact ? 1 : 0;
        turnedAway += result.turnedAway ? 1 : 0;
        longest = std::max(longest, result.took);
        if (!result.exact) {
            std::fprintf(stderr, "a client failed: %s\n", result.error.c_str());
        }
    }
    std::printf(
        "clients %d, exact copies %d, turned away at first %d, longest wait %lld ms, "
        "total %lld ms\n",
        clients, exact, turnedAway, static_cast<long long>(longest.count()),
        static_cast<long long>(total.count()));
    return exact == clients ? 0 : 1;
}
