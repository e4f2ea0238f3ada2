/*
 * Starts a set of client threads together, has each run the update walk into its own file, and
 * gathers what became of them. RunFarmClients prepares the settings, the served bytes and a
 * look-up shared by all threads, then releases them through one flag. Each thread stores its
 * RunClient result in its own slot, and the FarmRun methods derive their figures from those slots
 * afterwards.
 */
#include "tests/UpdateInfo/FarmLoad.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "StrLib/StrLib.h"
#include "UpdateInfo/ServerWalk.h"

namespace kestrin::test {
namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::chrono::milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Walks the farm as the update run does, into `local`, and judges the copy against `served`.
FarmClient RunClient(const Settings& settings, const ServerWalkOptions& options,
                     const std::string& served, const std::filesystem::path& local,
                     Clock::time_point start) {
    FarmClient result;
    FtpClient client;
    ConfigureUpdateServer(client, settings);
    const ServerWalkOutcome walk =
        FetchFromServers(client, settings, true, L"UpdateContractor.exe", local, options);
    // Taken before the copy is read back, so the comparison does not count towards the wait.
    result.Took = Since(start);
    for (const ServerTry& server : walk.Servers) {
        // More than one try at a server counts as turned away even if a later try there fetched
        // the file.
        result.TurnedAway =
            result.TurnedAway || server.Tries > 1 || server.Stage == ServerStage::Busy;
        if (server.Stage == ServerStage::Fetched) {
            result.Download = server.Took;
        } else if (result.Error.empty()) {
            // A connection error takes precedence over the server's own. Error may be set even
            // when a later address delivers the file.
            const std::wstring& why =
                server.Connect.Error.empty() ? server.Error : server.Connect.Error;
            result.Error = WideToUtf8(server.Address + L": " + why);
        }
    }
    result.Exact = walk.Fetched && ReadWhole(local) == served;
    // The error_code overload keeps a failed removal from throwing, which would end the whole
    // process from a client thread.
    std::error_code ignored;
    std::filesystem::remove(local, ignored);
    return result;
}

}  // namespace

int FarmRun::ExactCopies() const {
    return static_cast<int>(
        std::count_if(Clients.begin(), Clients.end(), [](const FarmClient& c) { return c.Exact; }));
}

int FarmRun::TurnedAway() const {
    return static_cast<int>(std::count_if(Clients.begin(), Clients.end(),
                                          [](const FarmClient& c) { return c.TurnedAway; }));
}

std::chrono::milliseconds FarmRun::Longest() const {
    std::chrono::milliseconds longest{};
    for (const FarmClient& client : Clients) {
        longest = std::max(longest, client.Took);
    }
    return longest;
}

std::string FarmRun::Figures() const {
    char line[160];
    std::snprintf(line, sizeof line,
                  "clients %zu, exact copies %d, turned away at first %d, longest wait %lld ms, "
                  "total %lld ms",
                  Clients.size(), ExactCopies(), TurnedAway(),
                  static_cast<long long>(Longest().count()), static_cast<long long>(Total.count()));
    return line;
}

FarmRun RunFarmClients(const FarmLoad& load) {
    Settings settings = load.Login;
    settings.ServerAddress = L"farm.invalid";
    const std::string served = ReadWhole(load.Served);
    std::filesystem::create_directories(load.Out);

    std::atomic<unsigned> rotation{0};
    ServerWalkOptions options;
    // Client threads call this concurrently, so the counter is atomic and each call rotates its
    // own copy. With addresses A B C D, the second call draws 1 and gives B C D A.
    options.LookUp = [&](const std::string&) {
        std::vector<IpAddress> answer = load.Addresses;
        // An empty list would make the modulo divide by zero.
        if (!answer.empty()) {
            std::rotate(answer.begin(), answer.begin() + (rotation++ % answer.size()),
                        answer.end());
        }
        return answer;
    };

    FarmRun run;
    // Sized before any thread starts, so the slots never move while threads write to them. A
    // negative count gives no clients.
    run.Clients.resize(static_cast<std::size_t>(std::max(load.Clients, 0)));
    // Every thread waits for one signal, so that the clients start together as a rush does.
    std::atomic<bool> go{false};
    Clock::time_point start;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < run.Clients.size(); ++i) {
        threads.emplace_back([&, i] {
            // Returns at once if the flag is already set, so a thread that gets here late does not
            // miss the signal.
            go.wait(false);
            run.Clients[i] = RunClient(settings, options, served,
                                       load.Out / ("copy-" + std::to_string(i)), start);
        });
    }
    // Must be set before the flag: the threads read it without a lock once released.
    start = Clock::now();
    go = true;
    go.notify_all();
    // The threads hold references to this function's locals, so all must end before it returns.
    for (std::thread& thread : threads) {
        thread.join();
    }
    run.Total = Since(start);
    return run;
}

}  // namespace kestrin::test
