#include "UpdateInfo/ServerWalk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "ProgramFolder/ProgramFiles.h"
#include "StrLib/StrLib.h"
#include "UpdateInfo/FtpSource.h"
#include "UpdateInfo/ServerSession.h"
#include "tests/support/FtpTestSupport.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestServers.h"

namespace kestrin {
namespace {

namespace servers = test::servers::ftp;  // the address table, tests/servers/addresses

using std::chrono::steady_clock;
using test::CommandLog;
using test::NewScratchFolder;
using test::ServerUpdates;

// The name asked of the server. The local copy may be called something else, as u.exe in several
// tests below.
const std::wstring kFile = L"UpdateContractor.exe";

// Everything but the address is fixed, so the cases of a test differ only in the servers they
// list.
Settings WalkSettings(const std::string& serverAddress) {
    Settings settings;
    settings.ServerAddress = Utf8ToWide(serverAddress);
    settings.ServerUser = test::kUser;
    settings.ServerPassword = test::kPassword;
    settings.ServerSite = test::kSite;
    settings.UpdatePublisher = L"Kestrin Test Publisher";
    return settings;
}

// Walks `serverAddress` as the update run does, from `passiveFirst`.
ServerWalkOutcome Walk(const std::string& serverAddress, bool passiveFirst,
                       const std::filesystem::path& local, const ServerWalkOptions& options = {}) {
    // A new client for each walk, so that no mode or connection carries over from an earlier one.
    FtpClient client;
    const Settings settings = WalkSettings(serverAddress);
    ConfigureUpdateServer(client, settings);
    ServerWalkOutcome outcome =
        FetchFromServers(client, settings, passiveFirst, kFile, local, options);
    // Success or not, the walk has to leave the client disconnected. Checking it here covers each
    // test that goes through Walk.
    EXPECT_FALSE(client.Connected());
    return outcome;
}

// The mode that carried the file: the FTP details of the walk's last try.
bool CarrierPassive(const ServerWalkOutcome& outcome) {
    EXPECT_FALSE(outcome.Servers.empty());
    const FtpDetails* ftp = FtpDetailsOf(outcome.Servers.at(outcome.Last).Details);
    return ftp != nullptr && ftp->TransferPassive;
}

// Keeps the order of outcome.Servers, so one comparison checks both how many servers have a row
// and how far each of them got.
std::vector<ServerStage> Stages(const ServerWalkOutcome& outcome) {
    std::vector<ServerStage> stages;
    for (const ServerTry& server : outcome.Servers) {
        stages.push_back(server.Stage);
    }
    return stages;
}

// The blank after the comma is deliberate: the address reader has to trim it.
std::string Joined(const std::string& a, const std::string& b) {
    return a + ", " + b;
}

// The rows the update run meets: each first server fails in its own way and the next one
// serves the file.
TEST(FetchFromServers, MovesOnToTheNextServerWhenOneCannotDeliver) {
    const struct {
        const char* what;
        std::string first;
        ServerStage firstStage;
    } cases[] = {
        {"nobody listens", servers::kNobodyListens, ServerStage::NotConnected},
        {"421 to every connection", servers::kMoveOnBusy, ServerStage::Busy},
        {"the updates folder refused", servers::kWalkNoFolder, ServerStage::FolderRefused},
        {"the file missing", servers::kMoveOnNoFile, ServerStage::NotFetched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        const CommandLog firstLog(c.first);
        const auto local = dir.Path() / "UpdateContractor.exe";
        const ServerWalkOutcome outcome =
            Walk(Joined(c.first, servers::kMoveOnServes), true, local);
        EXPECT_TRUE(outcome.Fetched);
        EXPECT_TRUE(CarrierPassive(outcome));
        EXPECT_TRUE(outcome.FolderReached);
        EXPECT_EQ(Stages(outcome), (std::vector{c.firstStage, ServerStage::Fetched}));
        ASSERT_EQ(outcome.Servers.size(), 2U);
        EXPECT_EQ(outcome.Servers[0].Address, Utf8ToWide(c.first));
        EXPECT_EQ(outcome.Servers[1].Address, Utf8ToWide(servers::kMoveOnServes));
        EXPECT_TRUE(test::SameContent(local, ServerUpdates() / "UpdateContractor.exe"));
        // A server that let the client in saw the session end with QUIT.
        if (c.firstStage == ServerStage::FolderRefused || c.firstStage == ServerStage::NotFetched) {
            const auto lines = firstLog.Lines("QUIT");
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "QUIT");
        }
    }
}

TEST(FetchFromServers, FetchesFromTheIpv6ServerInEitherMode) {
    for (const char* setting : {"::1", "[::1]"}) {
        for (const bool passive : {true, false}) {
            SCOPED_TRACE(std::string(setting) + (passive ? " passive" : " active"));
            const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
            const CommandLog log(servers::kProftpdIpv6);
            const auto local = dir.Path() / "UpdateContractor.exe";
            const ServerWalkOutcome outcome = Walk(setting, passive, local);
            ASSERT_TRUE(outcome.Fetched);
            EXPECT_EQ(CarrierPassive(outcome), passive);
            EXPECT_TRUE(test::SameContent(local, ServerUpdates() / "UpdateContractor.exe"));
            bool extended = false;
            for (const std::string& line : log.Lines("QUIT")) {
                extended = extended || (passive ? line == "EPSV" : line.starts_with("EPRT |2|"));
            }
            EXPECT_TRUE(extended);
        }
    }
}

TEST(FetchFromServers, TriesABusyServerAgainUntilItLetsTheClientIn) {
    // Neither address lets the client in on the first try, which the count of tries below
    // confirms.
    for (const std::string& address :
         {std::string(servers::kBusyAWhile), std::string(servers::kClosedAWhile)}) {
        SCOPED_TRACE(address);
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        const auto local = dir.Path() / "UpdateContractor.exe";
        const ServerWalkOutcome outcome =
            Walk(Joined(address, servers::kNobodyListens), true, local);
        ASSERT_TRUE(outcome.Fetched);
        // The other address had its turn before the busy one was tried again.
        EXPECT_EQ(Stages(outcome), (std::vector{ServerStage::Fetched, ServerStage::NotConnected}));
        // The refused try and the one that got through make at least two. The exact number depends
        // on timing, so only the lower bound is checked.
        EXPECT_GE(outcome.Servers[0].Tries, 2);
        EXPECT_TRUE(test::SameContent(local, ServerUpdates() / "UpdateContractor.exe"));
    }
}

TEST(FetchFromServers, GivesUpOnAServerThatStaysBusyAtTheEndOfItsWindow) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    ServerWalkOptions options;
    // Four seconds leave room for a second try while keeping the test short.
    options.BusyRetryWindowMs = 4000;
    const auto start = steady_clock::now();
    const ServerWalkOutcome outcome = Walk(servers::kWalkBusy, true, dir.Path() / "u.exe", options);
    const auto took = steady_clock::now() - start;
    EXPECT_FALSE(outcome.Fetched);
    // The server turns each connection away before a login, so the folder cannot have been
    // reached.
    EXPECT_FALSE(outcome.FolderReached);
    EXPECT_EQ(Stages(outcome), std::vector{ServerStage::Busy});
    EXPECT_GE(outcome.Servers[0].Tries, 2);
    // Pauses never run past the window; the tries themselves are quick on loopback.
    EXPECT_LT(took, std::chrono::milliseconds(4000 + 3000));
}

// The caller's stop: a busy server's pause ends at once (the minute is not waited out), and a
// walk stopped before it begins tries no address.
TEST(FetchFromServers, AStopEndsTheBusyPauseAtOnceAndTriesNothingMore) {
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before ? "stopped before the walk" : "stopped during the pause");
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        std::stop_source stop;
        ServerWalkOptions options;
        options.Stop = stop.get_token();
        if (before) {
            stop.request_stop();
        }
        std::thread stopper([&stop, before] {
            if (!before) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                stop.request_stop();
            }
        });
        const auto start = steady_clock::now();
        const ServerWalkOutcome outcome =
            Walk(Joined(servers::kWalkStopBusy, servers::kNobodyListens), true,
                 dir.Path() / "u.exe", options);
        const auto took = steady_clock::now() - start;
        stopper.join();
        EXPECT_FALSE(outcome.Fetched);
        if (before) {
            EXPECT_TRUE(outcome.Servers.empty());
        } else {
            // Both addresses had their turn; the busy one was not tried again.
            EXPECT_EQ(Stages(outcome), (std::vector{ServerStage::Busy, ServerStage::NotConnected}));
            EXPECT_EQ(outcome.Servers[0].Tries, 1);
        }
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

// A stop while the try waits on a server that never answers (its greeting, the reply to CWD, the
// active data connection) or on a name whose look-up never answers ends the wait within moments,
// not at its 15 s bound. The try is reported as stopped, not as a server that could not be
// reached, and nothing further is tried: the next address of the list is never met.
TEST(FetchFromServers, AStopEndsTheWaitOnAServerThatNeverAnswers) {
    const struct {
        const char* what;
        std::string address;
        bool passive;
        ServerStage stage;  // how far the try got
    } rows[] = {
        {"the greeting never comes", servers::kStopGreeting, true, ServerStage::NotConnected},
        {"CWD never answered", servers::kStopCwd, true, ServerStage::FolderRefused},
        {"the active data connection never comes", servers::kStopActive, false,
         ServerStage::NotFetched},
        {"the name's look-up never answers", "silent.example", true, ServerStage::NoAddress},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        std::stop_source stop;
        ServerWalkOptions options;
        options.Stop = stop.get_token();
        options.LookUp = [](const std::string&) -> std::vector<IpAddress> {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            return {};
        };
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop.request_stop();
        });
        const auto start = steady_clock::now();
        const ServerWalkOutcome outcome = Walk(Joined(row.address, servers::kNobodyListens),
                                               row.passive, dir.Path() / "u.exe", options);
        const auto took = steady_clock::now() - start;
        stopper.join();
        EXPECT_LT(took, std::chrono::seconds(2));
        EXPECT_FALSE(outcome.Fetched);
        ASSERT_EQ(Stages(outcome), std::vector{row.stage});
        const ServerTry& server = outcome.Servers[0];
        EXPECT_TRUE(server.Stopped);
        EXPECT_FALSE(server.Connect.NoConnection);
        EXPECT_EQ(server.Tries, row.stage == ServerStage::NoAddress ? 0 : 1);
        const std::wstring& error = row.stage == ServerStage::NotConnected ? server.Connect.Error
                                    : row.stage == ServerStage::NotFetched ? server.Transfer.Error
                                                                           : server.Error;
        EXPECT_NE(error.find(L"stopped"), std::wstring::npos) << WideToUtf8(error);
    }
}

// The worst a list of busy servers can do: each greeting sends "120" lines and then 421, as late
// as its bound allows. Each address costs one greeting (not one per line, nor one per mode), and
// the busy rounds stop at their deadline: the walk ends within the first pass, the window and one
// try.
TEST(FetchFromServers, EndsAListOfBusyServersWithinTheWindowAndOneTry) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const Settings settings =
        WalkSettings(Joined(Joined(servers::kPreliminaryBusyA, servers::kPreliminaryBusyB),
                            servers::kPreliminaryBusyC));
    FtpClient client;
    ConfigureUpdateServer(client, settings);
    // The greeting takes 1.8 s (three lines 0.6 s apart, then 421): within this bound, so each
    // server says busy.
    constexpr int kGreetingMs = 1800;
    constexpr int kReadTimeoutMs = 2500;
    client.ReadTimeout = kReadTimeoutMs;
    ServerWalkOptions options;
    options.BusyRetryWindowMs = 2000;
    const auto start = steady_clock::now();
    const ServerWalkOutcome outcome =
        FetchFromServers(client, settings, true, kFile, dir.Path() / "u.exe", options);
    const auto took = steady_clock::now() - start;
    EXPECT_FALSE(outcome.Fetched);
    EXPECT_EQ(Stages(outcome),
              (std::vector{ServerStage::Busy, ServerStage::Busy, ServerStage::Busy}))
        << WideToUtf8(outcome.Servers.at(0).Connect.Error);
    // The first pass (a greeting each), the window, one try after it, and 1.5 s for the machine's
    // load: a round that ran past the window would add a greeting per server.
    EXPECT_LT(took, std::chrono::milliseconds(3 * kGreetingMs + options.BusyRetryWindowMs +
                                              kGreetingMs + 1500));
}

// A source that is busy at every try and takes its time to say so, as an HTTPS server's 503
// might: the busy rounds start no try after their deadline, whatever the source.
class SlowBusySource final : public UpdateSource {
  public:
    static constexpr auto kTry = std::chrono::milliseconds(300);
    std::vector<steady_clock::time_point> Starts;
    std::vector<steady_clock::time_point> Ends;

    std::vector<IpAddress> LookUp(const ServerEntry& entry, SharedLookUps&) override {
        return {*entry.Address};
    }
    SourceLogin Connect(const ServerEntry&, const IpAddress&, SourceDetails&) override {
        Starts.push_back(steady_clock::now());
        std::this_thread::sleep_for(kTry);
        Ends.push_back(steady_clock::now());
        SourceLogin busy;
        busy.Busy = true;
        busy.ReplyCode = 503;
        busy.Error = L"busy";
        return busy;
    }
    SourceFolder EnterFolder(const std::wstring&) override { return {}; }
    SourceFetch Fetch(const std::wstring&, const std::filesystem::path&, const CopyProgress&,
                      SourceDetails&) override {
        return {};
    }
    void End() noexcept override {}
};

TEST(FetchFromSources, StartsNoBusyTryAfterTheWindowsDeadline) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    std::string list = "192.0.2.1";
    for (int last = 2; last <= 8; ++last) {
        list += ", 192.0.2." + std::to_string(last);
    }
    SlowBusySource source;
    ServerWalkOptions options;
    options.BusyRetryWindowMs = 2000;
    const ServerWalkOutcome outcome =
        FetchFromSources([&](const ServerEntry&) -> UpdateSource* { return &source; },
                         WalkSettings(list), kFile, dir.Path() / "u.exe", options);
    const auto ended = steady_clock::now();
    EXPECT_FALSE(outcome.Fetched);
    ASSERT_EQ(outcome.Servers.size(), 8U);
    ASSERT_GT(source.Starts.size(), 8U);  // a round was made
    const auto deadline = source.Ends[7] + std::chrono::milliseconds(options.BusyRetryWindowMs);
    const auto slack = std::chrono::milliseconds(300);  // the machine's load
    for (std::size_t i = 8; i < source.Starts.size(); ++i) {
        EXPECT_LT(source.Starts[i], deadline + slack) << "try " << i;
    }
    EXPECT_LT(ended, deadline + SlowBusySource::kTry + slack);
}

// A server that refuses the password and is then busy in the other mode has answered: its
// address is not tried in the busy rounds, so the password is sent once.
TEST(FetchFromServers, SendsARefusedPasswordOnce) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const CommandLog log(servers::kRefusedThenBusy);
    ServerWalkOptions options;
    options.BusyRetryWindowMs = 4000;
    const ServerWalkOutcome outcome =
        Walk(servers::kRefusedThenBusy, true, dir.Path() / "u.exe", options);
    EXPECT_FALSE(outcome.Fetched);
    ASSERT_EQ(Stages(outcome), std::vector{ServerStage::NotConnected});
    EXPECT_EQ(outcome.Servers[0].Tries, 1);
    EXPECT_EQ(outcome.Servers[0].Connect.ReplyCode, 530);
    std::size_t passes = 0;
    for (const std::string& line : log.Lines()) {
        passes += line.starts_with("PASS") ? 1 : 0;
    }
    EXPECT_EQ(passes, 1U);
}

// Look-ups bounded in number: a name written twice is looked up once, and once the shared bound
// is spent a name whose turn comes is not looked up at all (no thread, no query).
TEST(FetchFromServers, LooksUpEachNameOnceAndNoneAfterTheBoundIsSpent) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    struct Calls {
        std::mutex Lock;
        std::vector<std::string> Names;
    };
    // Shared with look-ups that may outlive the walk (the slow one is left to finish).
    const auto calls = std::make_shared<Calls>();
    ServerWalkOptions options;
    options.LookUpTimeoutMs = 1000;
    options.LookUp = [calls](const std::string& name) -> std::vector<IpAddress> {
        {
            const std::lock_guard lock(calls->Lock);
            calls->Names.push_back(name);
        }
        if (name == "slow.example") {
            std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        return {*ParseIp(Utf8ToWide(servers::kNobodyListens))};
    };
    const ServerWalkOutcome outcome = Walk(
        "first.example, FIRST.Example, slow.example, "
        "late.example, later.example, first.example, " +
            std::string(servers::kWalkNormal),
        true, dir.Path() / "u.exe", options);
    EXPECT_TRUE(outcome.Fetched);
    EXPECT_EQ(Stages(outcome),
              (std::vector{ServerStage::NotConnected, ServerStage::NoAddress,
                           ServerStage::NoAddress, ServerStage::NoAddress, ServerStage::Fetched}));
    ASSERT_EQ(outcome.Servers.size(), 5U);
    for (std::size_t i : {3U, 4U}) {
        EXPECT_NE(outcome.Servers[i - 1].Error.find(L"Not looked up"), std::wstring::npos)
            << WideToUtf8(outcome.Servers[i - 1].Error);
    }
    // A look-up started after all would have been called by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::lock_guard lock(calls->Lock);
    EXPECT_EQ(calls->Names, (std::vector<std::string>{"first.example", "slow.example"}));
}

TEST(FetchFromServers, ANameThatDoesNotResolveIsNoConnection) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const auto local = dir.Path() / "UpdateContractor.exe";
    // The top-level name .invalid is reserved and does not resolve, so the built-in look-up can be
    // used here without relying on a real host.
    ServerWalkOutcome outcome = Walk("kestrin-update.invalid", true, local);
    EXPECT_FALSE(outcome.Fetched);
    EXPECT_FALSE(outcome.FolderReached);
    ASSERT_EQ(Stages(outcome), std::vector{ServerStage::NoAddress});
    // With no address to show, the row still carries the entry as written, which tells a reader of
    // the outcome which name failed.
    EXPECT_EQ(outcome.Servers[0].Entry, L"kestrin-update.invalid");
    EXPECT_FALSE(outcome.Servers[0].Error.empty());

    // The failed name keeps a row of its own ahead of the server that then delivers.
    outcome = Walk(Joined("kestrin-update.invalid", servers::kWalkNormal), true, local);
    EXPECT_TRUE(outcome.Fetched);
    EXPECT_EQ(Stages(outcome), (std::vector{ServerStage::NoAddress, ServerStage::Fetched}));
}

TEST(FetchFromServers, EndsALookUpThatNeverAnswersAtItsBound) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    ServerWalkOptions options;
    options.LookUpTimeoutMs = 500;
    // This look-up would name a working server, but only after 5 s. The walk has to stop waiting
    // at 500 ms and ignore the late answer, or the first row would not end as NoAddress. The
    // function can still be sleeping when the walk returns, so it captures nothing from the test.
    options.LookUp = [](const std::string&) -> std::vector<IpAddress> {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return {*ParseIp(Utf8ToWide(servers::kWalkNormal))};
    };
    const auto start = steady_clock::now();
    const ServerWalkOutcome outcome =
        Walk(Joined("update.example", servers::kWalkNormal), true, dir.Path() / "u.exe", options);
    // The limit lies between the 500 ms bound and the 5 s sleep: a walk that waited for the
    // look-up to end would exceed it.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_TRUE(outcome.Fetched);
    EXPECT_EQ(Stages(outcome), (std::vector{ServerStage::NoAddress, ServerStage::Fetched}));
}

TEST(FetchFromServers, NamesThatNeverAnswerShareOneBound) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    ServerWalkOptions options;
    options.LookUpTimeoutMs = 1000;
    options.LookUp = [](const std::string&) -> std::vector<IpAddress> {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        return {};
    };
    // Six names: a bound each would take six seconds before the last entry's turn.
    const auto start = steady_clock::now();
    const ServerWalkOutcome outcome =
        Walk("a.example, b.example, c.example, d.example, e.example, f.example, " +
                 std::string(servers::kWalkNormal),
             true, dir.Path() / "u.exe", options);
    // One shared bound of 1000 ms leaves 2500 ms of slack, whereas six separate bounds would need
    // 6000 ms and fail.
    EXPECT_LT(steady_clock::now() - start, std::chrono::milliseconds(3500));
    EXPECT_TRUE(outcome.Fetched);
    // Six names without an address and the server that delivered: a name gets its row even when
    // the shared bound is already spent.
    EXPECT_EQ(outcome.Servers.size(), 7u);
}

TEST(FetchFromServers, ANameAfterServersThatTookTheirTimeIsStillLookedUp) {
    // Only the look-ups spend the shared bound: a failover name after a slow first server gets
    // its look-up.
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    ServerWalkOptions options;
    options.LookUpTimeoutMs = 1000;
    options.LookUp = [](const std::string&) {
        return std::vector<IpAddress>{*ParseIp(Utf8ToWide(servers::kWalkNormal))};
    };
    int logins = 0;
    options.LoggedIn = [&logins]() {
        if (++logins == 1) {
            // The first server holds the run longer than the whole look-up bound.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            throw FtpError(L"slow first server", 0, 0);
        }
    };
    const ServerWalkOutcome outcome = Walk(std::string(servers::kWalkNoFile) + ", backup.example",
                                           true, dir.Path() / "u.exe", options);
    EXPECT_TRUE(outcome.Fetched);
    EXPECT_EQ(Stages(outcome), (std::vector{ServerStage::NotConnected, ServerStage::Fetched}));
}

TEST(FetchFromServers, TriesEachAddressOnceAndEightAtMost) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    ServerWalkOptions options;
    // A name with more addresses than are tried, one of them twice and one also written out:
    // nothing listens at any of them (127.0.0.200 on are in no row of the address table).
    options.LookUp = [](const std::string&) {
        std::vector<IpAddress> addresses;
        for (std::uint32_t last = 200; last < 210; ++last) {
            addresses.push_back(IpAddress::V4(0x7F000000 | last));
        }
        // 0xC8 is 200, which repeats the first address of the loop.
        addresses.push_back(IpAddress::V4(0x7F0000C8));
        return addresses;
    };
    const ServerWalkOutcome outcome =
        Walk("127.0.0.201, many.example, 127.0.0.201", true, dir.Path() / "u.exe", options);
    EXPECT_FALSE(outcome.Fetched);
    std::vector<std::wstring> tried;
    for (const ServerTry& server : outcome.Servers) {
        tried.push_back(server.Address);
        // An address where nothing listens gets a single try; coming back for more is kept for
        // busy servers.
        EXPECT_EQ(server.Tries, 1);
    }
    EXPECT_EQ(tried, (std::vector<std::wstring>{L"127.0.0.201", L"127.0.0.200", L"127.0.0.202",
                                                L"127.0.0.203", L"127.0.0.204", L"127.0.0.205",
                                                L"127.0.0.206", L"127.0.0.207"}));
    EXPECT_EQ(tried.size(), kMaxServerAddresses);
}

TEST(FetchFromServers, AMalformedSettingContactsNobody) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const CommandLog log(servers::kWalkUntouched);
    const ServerWalkOutcome outcome =
        Walk(Joined(servers::kWalkUntouched, "ftp://update.example"), true, dir.Path() / "u.exe");
    EXPECT_FALSE(outcome.Fetched);
    ASSERT_EQ(Stages(outcome), std::vector{ServerStage::NoAddress});
    EXPECT_NE(outcome.Servers[0].Error.find(L"URL"), std::wstring::npos);
    EXPECT_TRUE(log.Lines().empty());
}

// A web folder is never spoken to by FTP: the web source looks its host up once through the
// walk's look-up, and when that gives nothing the FTP server after it serves the file.
TEST(FetchFromServers, AWebFolderIsNeverTriedOverFtp) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const auto local = dir.Path() / "UpdateContractor.exe";
    ServerWalkOptions options;
    std::vector<std::string> lookedUp;
    options.LookUp = [&lookedUp](const std::string& name) -> std::vector<IpAddress> {
        lookedUp.push_back(name);
        throw SocketError(L"no such name", 0, false);
    };
    const ServerWalkOutcome outcome = Walk(
        Joined("https://updates.example.com/kestrin", servers::kWalkNormal), true, local, options);
    EXPECT_TRUE(outcome.Fetched);
    EXPECT_EQ(Stages(outcome), (std::vector{ServerStage::NoAddress, ServerStage::Fetched}));
    EXPECT_EQ(outcome.Servers[0].Entry, L"https://updates.example.com/kestrin");
    EXPECT_TRUE(outcome.Servers[0].Address.empty());
    EXPECT_EQ(lookedUp, std::vector<std::string>{"updates.example.com"});
}

// The setting is named as it was written, but never with what stands before "@" in a URL.
TEST(FetchFromServers, AMalformedSettingIsNamedWithoutItsCredentials) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const ServerWalkOutcome outcome =
        Walk(Joined(servers::kWalkNormal, "https://deployer:s3cret@updates.example.com/"), true,
             dir.Path() / "u.exe");
    EXPECT_FALSE(outcome.Fetched);
    ASSERT_EQ(outcome.Servers.size(), 1U);
    EXPECT_EQ(outcome.Servers[0].Entry.find(L"s3cret"), std::wstring::npos);
    EXPECT_EQ(outcome.Servers[0].Entry.find(L"deployer"), std::wstring::npos);
    EXPECT_EQ(outcome.Servers[0].Error.find(L"s3cret"), std::wstring::npos);
}

TEST(FetchRememberingMode, RemembersTheModeThatCarriedTheFileFromWhicheverServer) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const auto marker = dir.Path() / kPassiveMarkerFileName;
    const auto local = dir.Path() / "UpdateContractor.exe";
    const Settings settings = WalkSettings(Joined(servers::kWalkNoFile, servers::kWalkNormal));
    {
        // Active remembered: the second server carries it in active mode; the marker is written.
        test::WriteAll(marker, "");
        FtpClient client;
        ConfigureUpdateServer(client, settings);
        const ServerWalkOutcome outcome =
            FetchRememberingMode(client, settings, marker, kFile, local);
        EXPECT_TRUE(outcome.Fetched);
        EXPECT_FALSE(CarrierPassive(outcome));
        EXPECT_EQ(test::ReadAll(marker), "TIdFTP.Passive=False\r\n");
    }
    {
        // Nobody delivers: the marker stays as it was.
        FtpClient client;
        const Settings nobody = WalkSettings(servers::kWalkNoFile);
        ConfigureUpdateServer(client, nobody);
        const ServerWalkOutcome outcome =
            FetchRememberingMode(client, nobody, marker, kFile, local);
        EXPECT_FALSE(outcome.Fetched);
        EXPECT_TRUE(std::filesystem::exists(marker));
    }
}

// The marker follows each login, as a single server's connection always wrote it: an active login
// rewrites whatever stood there (an empty file here) even when no server then delivers, and a walk
// without any login leaves it as it was.
TEST(FetchRememberingMode, WritesTheMarkerAfterEachLoginAndLeavesItWithoutOne) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const auto marker = dir.Path() / kPassiveMarkerFileName;
    const auto local = dir.Path() / "UpdateContractor.exe";
    // `last` is the stage of the server tried last. An empty markerAfter means that the empty file
    // written before the walk is still there unchanged.
    struct Case {
        const char* name;
        std::string address;
        ServerStage last;
        std::string markerAfter;
    };
    const Case cases[] = {
        {"an active login, no file", Joined(servers::kNobodyListens, servers::kWalkNoFile),
         ServerStage::NotFetched, "TIdFTP.Passive=False\r\n"},
        {"no login anywhere", servers::kNobodyListens, ServerStage::NotConnected, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each row, because the first one rewrites the file. Even empty, it stands for
        // active mode.
        test::WriteAll(marker, "");
        FtpClient client;
        const Settings settings = WalkSettings(c.address);
        ConfigureUpdateServer(client, settings);
        const ServerWalkOutcome outcome =
            FetchRememberingMode(client, settings, marker, kFile, local);
        EXPECT_FALSE(outcome.Fetched);
        // size() - 1 below would wrap around on an empty list.
        ASSERT_FALSE(outcome.Servers.empty());
        // Nobody delivers, so Last points at the end of the list: index 1 in the first row and 0
        // in the second.
        EXPECT_EQ(outcome.Last, outcome.Servers.size() - 1);
        EXPECT_EQ(outcome.Servers[outcome.Last].Stage, c.last);
        EXPECT_EQ(test::ReadAll(marker), c.markerAfter);
    }
}

}  // namespace
}  // namespace kestrin

namespace kestrin {
namespace {

// The download's progress as the window will be told it: each report after the one before, the
// last the whole file, and never more than the size that ProFTPD announces in its 150 reply.
TEST(FetchFromServers, ReportsTheProgressOfTheDownloadUpToItsAnnouncedSize) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const auto local = dir.Path() / "UpdateContractor.exe";
    const auto size = std::filesystem::file_size(ServerUpdates() / "UpdateContractor.exe");
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> reports;
    ServerWalkOptions options;
    options.Progress = [&reports](std::uint64_t arrived, std::optional<std::uint64_t> total) {
        reports.emplace_back(arrived, total);
    };
    const ServerWalkOutcome outcome =
        Walk(Joined(servers::kWalkNoFile, servers::kProftpdFiles), true, local, options);
    ASSERT_TRUE(outcome.Fetched);
    ASSERT_GE(reports.size(), 2U);
    // The server without the file started no transfer, so the reports are the carrier's alone.
    EXPECT_EQ(reports.front().first, 0U);
    EXPECT_EQ(reports.back().first, size);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, std::optional<std::uint64_t>(size));
        if (i > 0) {
            EXPECT_GT(reports[i].first, reports[i - 1].first);
        }
    }
}

// A source of another kind, chosen for its own entries: the walk drives it through the same
// steps and moves on from it as from any server. It records what it was asked.
class RecordingSource final : public UpdateSource {
  public:
    std::vector<std::string> Calls;

    std::vector<IpAddress> LookUp(const ServerEntry& entry, SharedLookUps&) override {
        Calls.push_back("look up " + entry.Name);
        return {*ParseIp(L"192.0.2.9")};
    }
    SourceLogin Connect(const ServerEntry&, const IpAddress& address, SourceDetails&) override {
        Calls.push_back("connect " + FormatIp(address));
        return SourceLogin{true, false, 0, {}, {}};
    }
    SourceFolder EnterFolder(const std::wstring& folder) override {
        Calls.push_back("folder " + WideToUtf8(folder));
        return SourceFolder{true, 0, {}};
    }
    SourceFetch Fetch(const std::wstring& remoteName, const std::filesystem::path&,
                      const CopyProgress& progress, SourceDetails&) override {
        Calls.push_back("fetch " + WideToUtf8(remoteName));
        if (progress) {
            progress(0, 10);
        }
        return SourceFetch{false, 404, L"not found", {}};
    }
    void End() noexcept override { Calls.push_back("end"); }
};

TEST(FetchFromSources, DrivesTheSourceChosenForEachEntry) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const auto local = dir.Path() / "UpdateContractor.exe";
    const Settings settings = WalkSettings(std::string("other.example, ") + servers::kWalkNormal);
    FtpClient client;
    ConfigureUpdateServer(client, settings);
    FtpSource ftp(client, true);
    RecordingSource other;
    int progressReports = 0;
    ServerWalkOptions options;
    options.Progress = [&progressReports](std::uint64_t, std::optional<std::uint64_t>) {
        ++progressReports;
    };
    const ServerWalkOutcome outcome = FetchFromSources(
        [&](const ServerEntry& entry) -> UpdateSource* {
            return entry.Name == "other.example" ? static_cast<UpdateSource*>(&other) : &ftp;
        },
        settings, kFile, local, options);
    EXPECT_EQ(other.Calls, (std::vector<std::string>{"look up other.example", "connect 192.0.2.9",
                                                     "folder kestrin/Updates/",
                                                     "fetch UpdateContractor.exe", "end"}));
    ASSERT_TRUE(outcome.Fetched);
    EXPECT_EQ(Stages(outcome), (std::vector{ServerStage::NotFetched, ServerStage::Fetched}));
    EXPECT_EQ(outcome.Servers[0].Transfer.ReplyCode, 404);
    EXPECT_EQ(outcome.Servers[0].Address, L"192.0.2.9");
    EXPECT_GT(progressReports, 1);
    EXPECT_TRUE(test::SameContent(local, ServerUpdates() / "UpdateContractor.exe"));
}

}  // namespace
}  // namespace kestrin
