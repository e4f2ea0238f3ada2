#include "Platform/Ftp/FtpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Net/Socket.h"
#include "StrLib/StrLib.h"
#include "tests/support/FtpTestSupport.h"
#include "tests/support/Scratch.h"
#include "tests/helpers/Symlink.h"
#include "tests/support/TestServers.h"

namespace kestrin {
namespace {

using std::chrono::steady_clock;
using test::CommandLog;
using test::NewScratchFolder;
using test::ServerUpdates;

namespace servers = test::servers::ftp;  // the address table, tests/servers/addresses

// What the drip scenario sends at once before it slows to a byte a second.
constexpr std::size_t kDripBurst = 256 * 1024;

// In milliseconds. The test of hostile greetings uses five times this, 5000, which must stay below
// the 8 seconds of kBoundedWait; at 1600 or more that margin would be gone.
constexpr int kShortTimeout = 1000;
// A wait bounded by kShortTimeout ends well before this, even on a loaded machine under Wine.
constexpr auto kBoundedWait = std::chrono::seconds(8);

// The address table and the case tables hold narrow text, while the client's settings and the
// remote name given to Get are wide strings.
std::wstring Wide(const std::string& text) {
    return Utf8ToWide(text);
}

// A client set up as the session sets it up, with short time-outs for the tests that expect one
// to expire.
void Configure(FtpClient& client, const std::string& address, bool passive, int timeout = 15000) {
    test::ConfigureTestClient(client, address, passive, timeout);
}

// Connects and changes to the updates folder.
void Open(FtpClient& client, const std::string& address, bool passive, int timeout = 15000) {
    Configure(client, address, passive, timeout);
    client.Connect();
    // A failed ASSERT_TRUE leaves only this helper, not the test that called it. A refused login
    // ends the test by the FtpError that Connect raises, so tests that expect Connect or ChangeDir
    // to fail use Configure and make those calls themselves.
    ASSERT_TRUE(client.Connected());
    client.ChangeDir(L"kestrin/Updates/");
}

// The parameter is the transfer mode: true for passive, where the client opens the data
// connection, and false for active, where the server does.
class FtpFiles : public testing::TestWithParam<bool> {};

TEST_P(FtpFiles, ArriveByteForByteFromProftpd) {
    const bool passive = GetParam();
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    FtpClient client;
    Open(client, servers::kProftpdFiles, passive);
    for (const char* name : {"UpdateContractor.exe", "empty.bin", "large.bin"}) {
        const auto local = dir.Path() / name;
        client.Get(Wide(name), local, true, false);
        EXPECT_TRUE(test::SameContent(local, ServerUpdates() / name)) << name;
    }
    // Overwrite replaces what was there, also a longer file.
    const auto local = dir.Path() / "UpdateContractor.exe";
    // 300000 bytes are three times the 100000 of the server's file, so if the old file were
    // written over without being cut, 200000 old bytes would remain at its end and the comparison
    // would fail.
    test::WriteAll(local, std::string(300000, 'x'));
    client.Get(L"UpdateContractor.exe", local, true, false);
    EXPECT_TRUE(test::SameContent(local, ServerUpdates() / "UpdateContractor.exe"));
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
}

// Runs each FtpFiles test once per mode. The name function makes the tests end in /Passive and
// /Active, where the default would be /0 and /1.
INSTANTIATE_TEST_SUITE_P(Modes, FtpFiles, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& mode) {
                             return mode.param ? "Passive" : "Active";
                         });

TEST(FtpClient, RefusesKeepingOrResumingALocalFileBeforeSendingAnything) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const auto local = dir.Path() / "UpdateContractor.exe";
    test::WriteAll(local, "keep me");
    FtpClient client;
    Open(client, servers::kClientNormal, true);
    // Made after Open, so the lines of the login and the change of folder are not in it and the
    // count below starts with the first Get.
    const CommandLog log(servers::kClientNormal);
    // The last two arguments of Get are overwrite and resume. This call would have to keep the
    // existing file and the next one to continue it; both are refused, and the file keeps its
    // content.
    EXPECT_THROW(client.Get(L"UpdateContractor.exe", local, false, false), FtpError);
    EXPECT_THROW(client.Get(L"UpdateContractor.exe", local, true, true), FtpError);
    EXPECT_EQ(test::ReadAll(local), "keep me");
    // A folder at the local path is not a file to replace, even an empty one.
    std::filesystem::create_directory(dir.Path() / "folder");
    EXPECT_THROW(client.Get(L"UpdateContractor.exe", dir.Path() / "folder", true, false), FtpError);
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path() / "folder"));
    // Overwrite off is fine where there is nothing to keep.
    client.Get(L"UpdateContractor.exe", dir.Path() / "new.exe", false, false);
    EXPECT_TRUE(
        test::SameContent(dir.Path() / "new.exe", ServerUpdates() / "UpdateContractor.exe"));
    client.Disconnect();
    const auto lines = log.Lines("QUIT");
    // Only the one permitted Get may show: EPSV, RETR and the closing QUIT make three lines. A
    // command sent by one of the three refused calls would raise the count.
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], "EPSV");
    EXPECT_EQ(lines[1], "RETR UpdateContractor.exe");
}

TEST(FtpClient, ReplacesALinkAtTheLocalPathInsteadOfWritingThroughIt) {
    // A link planted at the local path points at a file elsewhere that must stay as it is.
    for (const bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite ? "overwrite on" : "overwrite off");
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        std::filesystem::create_directory(dir.Path() / "program");
        const auto victim = dir.Path() / "victim.txt";
        test::WriteAll(victim, "precious");
        const auto local = dir.Path() / "program" / "UpdateContractor.exe";
        test::MakeSymlink(victim, local);
        FtpClient client;
        // A server of its own: the test beside it reads its server's log.
        Open(client, servers::kClientLinkAtPath, true);
        if (overwrite) {
            client.Get(L"UpdateContractor.exe", local, true, false);
            EXPECT_TRUE(test::SameContent(local, ServerUpdates() / "UpdateContractor.exe"));
            // is_symlink looks at the entry itself and does not follow it, so this shows that a
            // plain file now stands where the link was.
            EXPECT_FALSE(std::filesystem::is_symlink(local));
        } else {
            // With overwrite off, the link itself counts as something to keep, so Get raises and
            // does not replace it.
            EXPECT_THROW(client.Get(L"UpdateContractor.exe", local, false, false), FtpError);
        }
        EXPECT_EQ(test::ReadAll(victim), "precious");
        client.Disconnect();
    }
}

// The first `size` bytes of `content` repeated without end.
std::string Cycled(const std::string& content, std::size_t size) {
    // Example: "abc" with a size of 7 gives "abcabca", from appends of 3, 3 and 1 bytes.
    std::string result;
    result.reserve(size);
    // Empty content would add nothing on each pass and the loop would not end; it gives an empty
    // result instead.
    while (result.size() < size && !content.empty()) {
        result.append(content, 0, std::min(size - result.size(), content.size()));
    }
    return result;
}

TEST(FtpClient, KeepsEachTransferWithinItsBounds) {
    // A floor is the number of bytes a window must bring and the length of that window in
    // milliseconds: {16 * 1024, 2500} asks for 16 KiB in every 2.5 seconds. Two zeros turn the
    // check off.
    const TransferRateFloor noFloor{0, 0};
    // Each row tightens one bound and leaves the others wide, so that a failure points at the
    // bound it names. The first two rows meet at the edge: the file has 100000 bytes, so a limit
    // of 100000 lets it complete, while 99999 raises and keeps exactly 99999 bytes.
    const struct {
        const char* what;
        const char* address;
        const char* file;
        std::uint64_t maxBytes;
        TransferRateFloor floor;
        int transferTimeout;
        int maxTransferMs;
        // Empty when the transfer completes; otherwise how much of the server's bytes (the file,
        // repeated where the server repeats it) the local file keeps, at least and at most.
        std::optional<std::pair<std::size_t, std::size_t>> kept;
    } cases[] = {
        {"exactly as large as allowed", servers::kProftpdFiles, "UpdateContractor.exe", 100000,
         noFloor, 15000, kMaxTransferMs, std::nullopt},
        {"one byte larger than allowed", servers::kProftpdFiles, "UpdateContractor.exe", 99999,
         noFloor, 15000, kMaxTransferMs, std::pair{99999, 99999}},
        {"a download without end", servers::kFlood, "UpdateContractor.exe", 1 << 20, noFloor, 15000,
         kMaxTransferMs, std::pair{1 << 20, 1 << 20}},
        {"fast data over many short windows",
         servers::kProftpdFiles,
         "large.bin",
         kMaxTransferBytes,
         {16 * 1024, 100},
         15000,
         kMaxTransferMs,
         std::nullopt},
        // A byte every second never lets the per-wait time-out expire; a window of 2.5 s
        // without 16 KiB ends it. The burst fills the first window, so the file keeps more than
        // the burst only when the second window is checked on its own.
        {"a trickle after a burst",
         servers::kDrip,
         "large.bin",
         kMaxTransferBytes,
         {16 * 1024, 2500},
         5000,
         kMaxTransferMs,
         std::pair{kDripBurst + 1, kDripBurst + 20}},
        // With no floor, the drip would go on until the server ends it, and is reported complete;
        // the bound of the whole transfer ends it first, with the burst and a few bytes kept.
        {"a trickle that outlasts the whole transfer's bound", servers::kDrip, "large.bin",
         kMaxTransferBytes, noFloor, 5000, 3000, std::pair{kDripBurst, kDripBurst + 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        const auto local = dir.Path() / c.file;
        FtpClient client;
        Open(client, c.address, true);
        // Set only after Open, so the bounds must take effect on the next Get of a client that is
        // already connected, and the login still runs with the normal settings.
        client.TransferTimeout = c.transferTimeout;
        client.MaxTransferBytes = c.maxBytes;
        client.MinTransferRate = c.floor;
        client.MaxTransferMs = c.maxTransferMs;
        const auto start = steady_clock::now();
        if (!c.kept) {
            client.Get(Wide(c.file), local, true, false);
            EXPECT_TRUE(test::SameContent(local, ServerUpdates() / c.file));
        } else {
            EXPECT_THROW(client.Get(Wide(c.file), local, true, false), FtpError);
            // The slowest failing case needs about two windows of 2.5 seconds, so 20 seconds leave
            // room for a loaded machine and still catch a transfer that is not cut off.
            EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(20));
            const auto got = test::ReadAll(local);
            EXPECT_GE(got.size(), c.kept->first);
            // The upper limit allows for the slow bytes. After the burst of 262144 bytes, two
            // windows of 2.5 seconds at a byte a second add about 5, which lies between the 262145
            // and 262164 that the row allows.
            EXPECT_LE(got.size(), c.kept->second);
            // What was kept must be the start of what the server sent, without gaps or foreign
            // bytes. For the download without end, 1048576 bytes are ten copies of the 100000-byte
            // file and the first 48576 bytes of an eleventh.
            EXPECT_EQ(got, Cycled(test::ReadAll(ServerUpdates() / c.file), got.size()));
        }
        client.Disconnect();
    }
}

// Which failures of a Get say that the data connection could not be made in the mode in force (the
// other mode may still work), and whether the control connection is still in step afterwards.
TEST(FtpClient, TellsADataConnectionThatCannotBeMadeFromOtherFailures) {
    // A replyCode of 0 means that the code is not checked, as for a closed port or a time-out,
    // where no refusal from the server names the cause.
    const struct {
        const char* what;
        const char* address;
        bool passive;
        int timeout;
        bool noDataConnection;
        std::optional<bool> stillConnected;  // nullopt: either will do
        int replyCode;
    } cases[] = {
        {"passive, EPSV and PASV refused", servers::kPassiveRefused, true, 15000, true, true, 500},
        {"passive, the data port closed", servers::kPassivePortClosed, true, 15000, true, true, 0},
        {"active, EPRT and PORT refused", servers::kActiveRefused, false, 15000, true, true, 500},
        {"active, 425 to RETR", servers::kActiveRetr425, false, 15000, true, true, 425},
        // The server is still trying to reach the client: its reply could come at any moment.
        {"active, RETR unanswered", servers::kActiveUnreachable, false, kShortTimeout, true, false,
         0},
        {"active, RETR answered and no connection within the bound", servers::kStallActive, false,
         kShortTimeout, true, false, 0},
        {"passive, the file refused", servers::kRetrRefused, true, 15000, false, true, 550},
        {"active, the file refused", servers::kRetrRefused, false, 15000, false, true, 550},
        {"passive, the transfer broken off", servers::kBreakTransfer, true, 15000, false,
         std::nullopt, 0},
        {"active, the transfer broken off", servers::kBreakTransfer, false, 15000, false,
         std::nullopt, 0},
        {"passive, data stops flowing", servers::kStallData, true, kShortTimeout, false,
         std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        FtpClient client;
        Open(client, c.address, c.passive, c.timeout);
        try {
            client.Get(L"UpdateContractor.exe", dir.Path() / "u.exe", true, false);
            // ADD_FAILURE records the failure and goes on, so one case that wrongly succeeds does
            // not keep the later ones from running.
            ADD_FAILURE() << "fetched";
        } catch (const FtpError& error) {
            // Compared as two booleans, so a failure that wrongly claims NoDataConnection is
            // caught as well as one that fails to claim it.
            EXPECT_EQ(error.Kind() == FtpFailureKind::NoDataConnection, c.noDataConnection)
                << WideToUtf8(error.Message());
            if (c.replyCode != 0) {
                EXPECT_EQ(error.ReplyCode(), c.replyCode);
            }
        }
        if (c.stillConnected) {
            // A refusal such as 425 is a complete reply, so the control connection is still in
            // step and stays open. With RETR unanswered, a late reply could be taken for the
            // answer to the next command, so the client must have closed it.
            EXPECT_EQ(client.Connected(), *c.stillConnected);
        }
    }
}

TEST(FtpClient, RefusesLineBreaksAndNulInArgumentsBeforeSendingThem) {
    constexpr const char* kAddress = servers::kHostileArguments;
    // Put into a command unchecked, the first text would reach the server as two lines, the second
    // being DELE x. The last one needs its length of 3 given: without it the string would end at
    // the NUL and be a harmless "a".
    const std::wstring hostile[] = {L"a\r\nDELE x", L"a\nb", L"a\rb", std::wstring(L"a\0b", 3)};
    const CommandLog log(kAddress);
    for (const std::wstring& text : hostile) {
        // The three settings go out in the HOST, USER and PASS commands. Each of the four texts is
        // tried in each of them, with a new client every time so that the other two settings stay
        // valid.
        for (int field = 0; field < 3; ++field) {
            FtpClient client;
            Configure(client, kAddress, true);
            (field == 0   ? client.ServerHOST
             : field == 1 ? client.Username
                          : client.Password) = text;
            EXPECT_THROW(client.Connect(), FtpError);
            EXPECT_FALSE(client.Connected());
        }
    }
    // Nothing reached the server: not even a connection was logged.
    EXPECT_TRUE(log.Lines().empty());

    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    FtpClient client;
    Configure(client, kAddress, true);
    client.Connect();
    // A second log, begun after the login, because this time the commands of a good login have
    // already reached the server.
    const CommandLog afterLogin(kAddress);
    for (const std::wstring& text : hostile) {
        EXPECT_THROW(client.ChangeDir(text), FtpError);
        EXPECT_THROW(client.Get(text, dir.Path() / "x", true, false), FtpError);
    }
    // A text refused before anything is sent leaves no reply outstanding, so the connection stays
    // in step and can still be used, unlike after a time-out.
    EXPECT_TRUE(client.Connected());
    client.Disconnect();
    // Eight calls were refused, four texts with two operations each, and the server has seen
    // nothing but the QUIT of Disconnect.
    EXPECT_EQ(afterLogin.Lines("QUIT"), std::vector<std::string>{"QUIT"});
}

TEST(FtpClient, KeepsThePasswordOutOfErrorMessages) {
    const std::wstring secret = L"S3cr3t-Pa55";
    // Two ways for a login to fail: the first server turns down the wrong password, and the second
    // answers by asking for an account.
    for (const char* address : {servers::kProftpdFiles, servers::kAccountNeeded}) {
        FtpClient client;
        Configure(client, address, true);
        client.Password = secret;
        try {
            client.Connect();
            ADD_FAILURE() << "the login was accepted at " << address;
        } catch (const FtpError& error) {
            EXPECT_EQ(error.Message().find(secret), std::wstring::npos);
            EXPECT_EQ(std::string(error.what()).find(WideToUtf8(secret)), std::string::npos);
            // A reply code shows that the server itself refused the login. A failure to connect at
            // all would pass the two checks above without the password having been sent.
            EXPECT_NE(error.ReplyCode(), 0);
        }
        EXPECT_FALSE(client.Connected());
    }
}

TEST(FtpClient, GoesOnWithTheLoginWhenHostIsRefused) {
    const CommandLog log(servers::kHostRefused);
    FtpClient client;
    Configure(client, servers::kHostRefused, true);
    client.Connect();
    EXPECT_TRUE(client.Connected());
    client.Disconnect();
    EXPECT_EQ(log.Lines("QUIT"), (std::vector<std::string>{"HOST kestrin", "USER U",
                                                           "PASS (hidden)", "TYPE I", "QUIT"}));
}

TEST(FtpClient, FailsTheLoginWhenTheServerAsksForAnAccount) {
    FtpClient client;
    Configure(client, servers::kAccountNeeded, true);
    try {
        client.Connect();
        FAIL() << "connected";
    } catch (const FtpError& error) {
        // 332 is the FTP reply that asks for an account before the login can go on. The client
        // takes it as a failed login and does not stay half logged in.
        EXPECT_EQ(error.ReplyCode(), 332);
        // The class name reported is EFtpError, not the C++ name FtpError, so renaming the type
        // must not change this text.
        EXPECT_STREQ(error.ClassName(), L"EFtpError");
    }
    EXPECT_FALSE(client.Connected());
}

TEST(FtpClient, RaisesOnARefusedFolderAndStillQuits) {
    const CommandLog log(servers::kCwdRefused);
    FtpClient client;
    Configure(client, servers::kCwdRefused, true);
    client.Connect();
    try {
        client.ChangeDir(L"kestrin/Updates/");
        FAIL() << "changed the folder";
    } catch (const FtpError& error) {
        EXPECT_EQ(error.ReplyCode(), 550);
    }
    // 550 is a complete reply, so the refusal ends only the command. Compare the unanswered CWD in
    // BoundsEveryWait, after which the connection is closed.
    EXPECT_TRUE(client.Connected());
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
    const auto lines = log.Lines("QUIT");
    // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
    // number.
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[lines.size() - 2], "CWD kestrin/Updates/");
}

// The old content is lost even though the server sends no data: after the 550 the local file
// exists with 0 bytes. A caller must therefore judge a Get by whether it raised, not by whether
// the file is there.
TEST(FtpClient, LeavesAnEmptyFileWhenRetrIsRefused) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const auto local = dir.Path() / "UpdateContractor.exe";
    test::WriteAll(local, "old content");
    FtpClient client;
    Open(client, servers::kRetrRefused, true);
    try {
        client.Get(L"UpdateContractor.exe", local, true, false);
        FAIL() << "fetched";
    } catch (const FtpError& error) {
        EXPECT_EQ(error.ReplyCode(), 550);
    }
    ASSERT_TRUE(std::filesystem::exists(local));
    EXPECT_EQ(std::filesystem::file_size(local), 0U);
    EXPECT_TRUE(client.Connected());
}

TEST(FtpClient, KeepsThePartOfABrokenTransferAndRaises) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const auto local = dir.Path() / "UpdateContractor.exe";
    FtpClient client;
    Open(client, servers::kBreakTransfer, true);
    EXPECT_THROW(client.Get(L"UpdateContractor.exe", local, true, false), FtpError);
    const auto got = test::ReadAll(local);
    const auto whole = test::ReadAll(ServerUpdates() / "UpdateContractor.exe");
    ASSERT_GT(got.size(), 0U);
    // Must come before the comparison: std::equal is given no end for the second range and would
    // read past it if the local file were the longer one. Together with the check above it also
    // shows that the transfer really broke off midway.
    ASSERT_LT(got.size(), whole.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin()));
}

TEST(FtpClient, BoundsEveryWait) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    {
        SCOPED_TRACE("greeting never comes");
        FtpClient client;
        Configure(client, servers::kStallGreeting, true, kShortTimeout);
        const auto start = steady_clock::now();
        EXPECT_THROW(client.Connect(), FtpError);
        EXPECT_LT(steady_clock::now() - start, kBoundedWait);
        EXPECT_FALSE(client.Connected());
    }
    {
        // Each "120" line comes well within the bound, the 421 after them only after 1.8 s: the
        // greeting as a whole is over its bound first, and the server never gets to say busy.
        SCOPED_TRACE("preliminary greeting lines, each within the bound");
        FtpClient client;
        Configure(client, servers::kClientPreliminaryBusy, true, kShortTimeout);
        const auto start = steady_clock::now();
        try {
            client.Connect();
            ADD_FAILURE() << "connected";
        } catch (const FtpError& error) {
            EXPECT_NE(error.Kind(), FtpFailureKind::ServerBusy) << WideToUtf8(error.Message());
            EXPECT_EQ(error.ReplyCode(), 0);
        }
        EXPECT_LT(steady_clock::now() - start, kBoundedWait);
        EXPECT_FALSE(client.Connected());
    }
    {
        SCOPED_TRACE("reply to CWD never comes");
        FtpClient client;
        Configure(client, servers::kStallCwd, true, kShortTimeout);
        client.Connect();
        const auto start = steady_clock::now();
        EXPECT_THROW(client.ChangeDir(L"kestrin/Updates/"), FtpError);
        EXPECT_LT(steady_clock::now() - start, kBoundedWait);
        // The reply may still come later and would be taken for the next one's: the connection
        // is closed instead.
        EXPECT_FALSE(client.Connected());
    }
    {
        SCOPED_TRACE("data stops flowing");
        FtpClient client;
        Open(client, servers::kStallData, true, kShortTimeout);
        const auto start = steady_clock::now();
        EXPECT_THROW(client.Get(L"large.bin", dir.Path() / "large.bin", true, false), FtpError);
        EXPECT_LT(steady_clock::now() - start, kBoundedWait);
        EXPECT_GT(std::filesystem::file_size(dir.Path() / "large.bin"), 0U);
    }
    {
        SCOPED_TRACE("server never opens the active data connection");
        FtpClient client;
        Open(client, servers::kStallActive, false, kShortTimeout);
        const auto start = steady_clock::now();
        EXPECT_THROW(client.Get(L"UpdateContractor.exe", dir.Path() / "a.exe", true, false),
                     FtpError);
        EXPECT_LT(steady_clock::now() - start, kBoundedWait);
    }
}

TEST(FtpClient, EndsWithQuitWhenTheActiveDataConnectionNeverComes) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const CommandLog log(servers::kActiveNeverComes);
    FtpClient client;
    Open(client, servers::kActiveNeverComes, false, kShortTimeout);
    try {
        client.Get(L"UpdateContractor.exe", dir.Path() / "u.exe", true, false);
        ADD_FAILURE() << "fetched";
    } catch (const FtpError& error) {
        EXPECT_EQ(error.Kind(), FtpFailureKind::NoDataConnection);
    }
    // Disconnect is not called in this test and the client is still alive, so it is the failed Get
    // that closed the connection. The QUIT at the end of the log shows that it took leave of the
    // server first.
    EXPECT_FALSE(client.Connected());
    const auto lines = log.Lines("QUIT");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "QUIT");
}

// A reply that does not come in time, or cannot be read, leaves the session out of step; it ends
// as every session does, with QUIT, within the read time-out, and the connection closed.
TEST(FtpClient, EndsWithQuitAfterAReplyThatDoesNotComeOrCannotBeRead) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    const struct {
        const char* name;
        const char* address;
        bool passive;
        bool get;          // the reply awaited is Get's; else ChangeDir's
        const char* last;  // the command before QUIT
    } rows[] = {
        {"CWD unanswered", servers::kQuitCwdUnanswered, true, false, "CWD kestrin/Updates/"},
        {"CWD answered unreadably", servers::kQuitCwdUnreadable, true, false,
         "CWD kestrin/Updates/"},
        {"the transfer's completion unanswered", servers::kQuitNoCompletion, true, true,
         "RETR UpdateContractor.exe"},
        {"RETR unanswered in active mode", servers::kQuitActiveUnanswered, false, true,
         "RETR UpdateContractor.exe"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CommandLog log(row.address);
        FtpClient client;
        Configure(client, row.address, row.passive, kShortTimeout);
        client.Connect();
        const auto start = steady_clock::now();
        if (row.get) {
            client.ChangeDir(L"kestrin/Updates/");
            EXPECT_THROW(client.Get(L"UpdateContractor.exe", dir.Path() / "u.exe", true, false),
                         FtpError);
        } else {
            EXPECT_THROW(client.ChangeDir(L"kestrin/Updates/"), FtpError);
        }
        EXPECT_LT(steady_clock::now() - start, kBoundedWait);
        EXPECT_FALSE(client.Connected());
        const auto lines = log.Lines("QUIT");
        ASSERT_GE(lines.size(), 2U);
        EXPECT_EQ(lines[lines.size() - 2], row.last);
        EXPECT_EQ(lines.back(), "QUIT");
    }
}

TEST(FtpClient, FetchesOverIpv6WithTheExtendedCommandsAlone) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    for (const bool passive : {true, false}) {
        SCOPED_TRACE(passive ? "passive" : "active");
        // A log for each pass, so that the active pass does not find the EPSV of the passive one.
        const CommandLog log(servers::kProftpdIpv6);
        FtpClient client;
        Open(client, servers::kProftpdIpv6, passive);
        // Both passes use the same local path, so the second Get replaces the first one's file and
        // needs overwrite on.
        const auto local = dir.Path() / "UpdateContractor.exe";
        client.Get(L"UpdateContractor.exe", local, true, false);
        EXPECT_TRUE(test::SameContent(local, ServerUpdates() / "UpdateContractor.exe"));
        client.Disconnect();
        bool extended = false;
        for (const std::string& line : log.Lines("QUIT")) {
            // PASV and PORT can carry only IPv4 addresses, so on this connection they must not be
            // tried, not even as a fallback. In EPRT the 2 stands for IPv6 and ::1 is the client's
            // address; the port after it differs from run to run, so only the start is compared.
            EXPECT_FALSE(line.starts_with("PASV") || line.starts_with("PORT")) << line;
            extended = extended || (passive ? line == "EPSV" : line.starts_with("EPRT |2|::1|"));
        }
        EXPECT_TRUE(extended);
    }
}

TEST(FtpClient, TellsABusyServerFromOneThatFails) {
    // A server that takes the connection and closes it before any greeting, as one at its limit
    // of sessions does.
    TcpSocket closing = TcpSocket::Listen(IpAddress::V4(0x7F000001));
    // The port is read back from the listening socket so that the table below can send the client
    // to it.
    const std::uint16_t closingPort = closing.LocalEndpoint().Port;
    // The socket is listening before the thread starts, so the client may connect before Accept is
    // reached. The thread takes one connection only, which is enough for one row of the table, and
    // waits at most 10 seconds, so it ends even if no client comes.
    std::thread closer([&closing] {
        try {
            IpEndpoint from;
            TcpSocket accepted = closing.Accept(DeadlineAfter(10000), from);
            accepted.Close();
        } catch (const SocketError&) {
            // The client never came: the case below fails on its own.
        }
    });
    // Busy covers a 421 greeting and a connection closed before any greeting. Silence, a closed
    // port and a greeting with another code are not busy, although all of them make Connect raise.
    const struct {
        const char* what;
        std::string address;
        int port;
        int timeout;
        bool busy;
    } cases[] = {
        {"421 greeting", servers::kWalkBusy, 21, 15000, true},
        {"closed before a greeting", "127.0.0.1", closingPort, 15000, true},
        {"nobody listens", servers::kNobodyListens, 21, 15000, false},
        {"no greeting within the bound", servers::kStallGreeting, 21, kShortTimeout, false},
        {"a greeting refused with another code", servers::kBadFirstDigit, 21, 15000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FtpClient client;
        Configure(client, c.address, true, c.timeout);
        client.Port = c.port;
        try {
            client.Connect();
            ADD_FAILURE() << "connected";
        } catch (const FtpError& error) {
            EXPECT_EQ(error.Kind() == FtpFailureKind::ServerBusy, c.busy)
                << WideToUtf8(error.Message());
        }
        EXPECT_FALSE(client.Connected());
    }
    // The thread must be joined before it goes out of scope, or std::thread ends the whole
    // program. The loop above therefore uses only checks that do not return from the test.
    closer.join();
}

TEST(FtpClient, FallsBackToPasvAndPortWhereTheExtendedCommandsAreRefused) {
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    for (const bool passive : {true, false}) {
        const CommandLog log(servers::kNoExtended);
        FtpClient client;
        Open(client, servers::kNoExtended, passive);
        const auto local = dir.Path() / "UpdateContractor.exe";
        client.Get(L"UpdateContractor.exe", local, true, false);
        EXPECT_TRUE(test::SameContent(local, ServerUpdates() / "UpdateContractor.exe"));
        client.Disconnect();
        auto lines = log.Lines("QUIT");
        ASSERT_EQ(lines.size(), 9U);
        if (passive) {
            EXPECT_EQ(lines[5], "EPSV");
            EXPECT_EQ(lines[6], "PASV");
        } else {
            // rfind with position 0 matches only at the start of the line. The 1 stands for IPv4.
            // The rest of both commands is the port, which changes with each run; PORT writes it
            // as two numbers, the first times 256 plus the second.
            EXPECT_EQ(lines[5].rfind("EPRT |1|127.0.0.1|", 0), 0U) << lines[5];
            EXPECT_EQ(lines[6].rfind("PORT 127,0,0,1,", 0), 0U) << lines[6];
        }
        EXPECT_EQ(lines[7], "RETR UpdateContractor.exe");
    }
}

TEST(FtpClient, TakesDataOnlyFromTheServerItself) {
    const struct {
        const char* what;
        const char* address;
        bool passive;
    } cases[] = {
        // The PASV reply names an address where nothing listens; the client connects to the
        // server it logged in to and gets the file.
        {"passive, a foreign address named", servers::kPasvForeign, true},
        // Another address connects to the client's data port first and sends bytes of its own;
        // they must not reach the file.
        {"active, a foreign connection first", servers::kActiveForeign, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
        FtpClient client;
        Open(client, c.address, c.passive);
        // Get must succeed here, not just refuse the foreign side: a wrong address in a reply or a
        // stranger at the data port must not cost the user the download.
        client.Get(L"UpdateContractor.exe", dir.Path() / "u.exe", true, false);
        EXPECT_TRUE(
            test::SameContent(dir.Path() / "u.exe", ServerUpdates() / "UpdateContractor.exe"));
    }
}

TEST(FtpClient, RaisesOnHostileGreetings) {
    const char* addresses[] = {servers::kOversized, servers::kEndlessMultiline,
                               servers::kGarbageCode, servers::kBadFirstDigit};
    for (const char* address : addresses) {
        FtpClient client;
        // Five times the short bound is 5000 ms, which leaves 3 seconds before kBoundedWait. The
        // time is checked as well as the error because a server that keeps sending could stop a
        // time-out on single reads from ever running out.
        Configure(client, address, true, kShortTimeout * 5);
        const auto start = steady_clock::now();
        EXPECT_THROW(client.Connect(), FtpError) << address;
        EXPECT_LT(steady_clock::now() - start, kBoundedWait) << address;
        EXPECT_FALSE(client.Connected()) << address;
    }
}

TEST(FtpClient, RaisesOnBadSettingsAndUnreachableServers) {
    // The host must be four decimal numbers from 0 to 255, so an empty text, a name, a fifth part,
    // 256 and a hexadecimal part all raise. The ports 0 and 65536 lie just outside the valid range
    // of 1 to 65535 and are paired with a good host, so that only the port can be the cause.
    const struct {
        std::wstring host;
        int port;
    } cases[] = {
        {Wide(servers::kNobodyListens), 21},
        {L"", 21},
        {L"localhost", 21},
        {L"127.0.0.1.5", 21},
        {L"127.0.0.256", 21},
        {L"0x7f.0.0.1", 21},
        {Wide(servers::kNormal), 0},
        {Wide(servers::kNormal), 65536},
    };
    for (const auto& c : cases) {
        FtpClient client;
        // Fills in settings that work first, so that the host or port put in afterwards is the
        // only thing wrong.
        Configure(client, servers::kNormal, true, kShortTimeout);
        client.Host = c.host;
        client.Port = c.port;
        const auto start = steady_clock::now();
        EXPECT_THROW(client.Connect(), FtpError) << WideToUtf8(c.host) << ":" << c.port;
        EXPECT_LT(steady_clock::now() - start, kBoundedWait);
        EXPECT_FALSE(client.Connected());
    }
}

TEST(FtpClient, OperationsNeedAConnection) {
    constexpr const char* kAddress = servers::kUnconnected;
    const ScratchFolder dir = NewScratchFolder(L"kestrin-test-");
    FtpClient client;
    EXPECT_FALSE(client.Connected());
    // Disconnecting a client that is not connected does nothing and does not raise, so callers may
    // do it without asking first.
    client.Disconnect();
    EXPECT_THROW(client.ChangeDir(L"x"), FtpError);
    EXPECT_THROW(client.Get(L"x", dir.Path() / "x", true, false), FtpError);
    Configure(client, kAddress, true);
    client.Connect();
    // A second Connect is refused and leaves the existing connection as it is; the caller has to
    // disconnect first.
    EXPECT_THROW(client.Connect(), FtpError);
    EXPECT_TRUE(client.Connected());
    client.Disconnect();
    // Connecting again after a disconnect works.
    client.Connect();
    EXPECT_TRUE(client.Connected());
}

}  // namespace
}  // namespace kestrin
