#include "Platform/Net/Socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Net/Resolve.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The number holds the first part of the dotted form in its top byte: 0x7F is 127, so this is
// 127.0.0.1.
const IpAddress kLoopback = IpAddress::V4(0x7F000001);
// A wait given a few hundred milliseconds ends well before this, even under Wine.
constexpr auto kBoundedWait = std::chrono::seconds(5);

TEST(Ipv4, ParsesOnlyStrictDottedDecimal) {
    const struct {
        std::wstring text;
        std::optional<std::uint32_t> address;
    } cases[] = {
        {L"127.0.0.1", 0x7F000001},
        {L"0.0.0.0", 0},
        {L"255.255.255.255", 0xFFFFFFFF},
        {L"010.1.2.3", 0x0A010203},  // decimal, not octal
        {L"", std::nullopt},
        {L"1.2.3", std::nullopt},
        {L"1.2.3.4.5", std::nullopt},
        {L"1.2.3.256", std::nullopt},
        {L"1.2.3.0004", std::nullopt},
        {L"1..3.4", std::nullopt},
        {L" 1.2.3.4", std::nullopt},
        {L"1.2.3.4 ", std::nullopt},
        {L"0x7f.0.0.1", std::nullopt},
        {L"-1.2.3.4", std::nullopt},
        {L"localhost", std::nullopt},
        {L"1.2.3.\u0664", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseIpv4(c.text), c.address) << WideToUtf8(c.text);
    }
    EXPECT_EQ(FormatIpv4(0x7F000001), "127.0.0.1");
    // Four different bytes show the order: C0, A8, 0A and FF come out as 192, 168, 10 and 255, top
    // byte first.
    EXPECT_EQ(FormatIpv4(0xC0A80AFF), "192.168.10.255");
}

TEST(Ipv6, ParsesTheTextFormsAndFormatsTheCanonicalOne) {
    const struct {
        std::wstring text;
        const char* canonical;  // nullptr: refused
    } cases[] = {
        {L"::1", "::1"},
        {L"::", "::"},
        {L"2001:db8::5", "2001:db8::5"},
        {L"2001:0DB8:0000:0000:0000:0000:0000:0005", "2001:db8::5"},
        {L"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
        {L"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {L"fe80::", "fe80::"},
        {L"::ffff:192.0.2.1", "::ffff:c000:201"},
        {L"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {L"", nullptr},
        {L":", nullptr},
        {L":::", nullptr},
        {L"1::2::3", nullptr},
        {L"1:2:3:4:5:6:7", nullptr},
        {L"1:2:3:4:5:6:7:8:9", nullptr},
        {L"1:2:3:4:5:6:7:8::", nullptr},
        {L"12345::", nullptr},
        {L"1:", nullptr},
        {L":1", nullptr},
        {L"[::1]", nullptr},
        {L"fe80::1%eth0", nullptr},
        {L"::1.2.3", nullptr},
        {L"1:2:3:4:5:6:7:1.2.3.4", nullptr},
        {L"g::1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.text));
        const auto parsed = ParseIpv6(c.text);
        // The assertion also guards the lines below: once it has passed, a parsed row has a
        // canonical text that is not null. A mismatch ends the whole test, so later rows do not
        // run.
        ASSERT_EQ(parsed.has_value(), c.canonical != nullptr);
        if (parsed) {
            EXPECT_EQ(FormatIp(IpAddress::V6(*parsed)), c.canonical);
            // The canonical text reads back as the same address.
            EXPECT_EQ(ParseIpv6(Utf8ToWide(c.canonical)), parsed);
        }
    }
    // ParseIp takes either family and tells them apart by the text alone; a host name gives
    // nothing, since no look-up is made here.
    EXPECT_EQ(ParseIp(L"192.0.2.1"), IpAddress::V4(0xC0000201));
    EXPECT_EQ(FormatIp(IpAddress::V4(0xC0000201)), "192.0.2.1");
    EXPECT_EQ(ParseIp(L"::1")->Family, IpFamily::V6);
    EXPECT_FALSE(ParseIp(L"localhost"));
}

TEST(TcpSocket, ConnectsOverIpv6Loopback) {
    const IpAddress loopback6 = *ParseIp(L"::1");
    TcpSocket listener = TcpSocket::Listen(loopback6);
    const IpEndpoint listening = listener.LocalEndpoint();
    EXPECT_EQ(listening.Address, loopback6);
    TcpSocket client = TcpSocket::Connect(listening, DeadlineAfter(2000));
    IpEndpoint from;
    TcpSocket server = listener.Accept(DeadlineAfter(2000), from);
    EXPECT_EQ(from.Address, loopback6);
    // The brackets keep the colons of the address apart from the one before the port. The port is
    // the listener's, so a connected socket describes its peer.
    EXPECT_EQ(client.Describe(), L"TCP [::1]:" + std::to_wstring(listening.Port));
    client.SendAll("six", DeadlineAfter(2000));
    char buffer[8] = {};
    // Three bytes into a buffer of eight: Receive returns what has arrived and does not wait to
    // fill the buffer.
    EXPECT_EQ(server.Receive(buffer, sizeof(buffer), DeadlineAfter(2000)), 3U);
    EXPECT_EQ(std::string(buffer, 3), "six");
}

// Names that would be asked of a name server are looked up in a network of their own, where the
// test's own name server answers (NameWalkTest): no query leaves the machine.
TEST(LookUpHost, FindsTheHostsFile) {
    const std::vector<IpAddress> local =
        LookUpHostWithin(LookUpHostNow, "localhost", DeadlineAfter(15000));
    // Only membership is checked, because localhost may also resolve to ::1 and the order is not
    // fixed.
    EXPECT_NE(std::find(local.begin(), local.end(), IpAddress::V4(0x7F000001)), local.end());
}

TEST(LookUpHost, EndsAtItsDeadlineWhenTheLookUpNeverAnswers) {
    // The look-up outlives the wait; it ends by itself later, holding its own copies.
    const HostLookUp hanging = [](const std::string&) -> std::vector<IpAddress> {
        // Three seconds is well past both the 300 ms deadline and the 2500 ms bound below, so a
        // wait that stayed until the look-up had finished would fail the test.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return {IpAddress::V4(0x7F000001)};
    };
    const auto start = steady_clock::now();
    try {
        (void)LookUpHostWithin(hanging, "update.example", DeadlineAfter(300));
        FAIL() << "a look-up that never answered gave addresses";
    } catch (const SocketError& error) {
        EXPECT_TRUE(error.TimedOut());
    }
    // The lower bound shows that the wait was really used; 250 instead of 300 leaves room for
    // coarse timers.
    EXPECT_GE(steady_clock::now() - start, milliseconds(250));
    EXPECT_LT(steady_clock::now() - start, milliseconds(2500));
    // One that answers in time gives its addresses.
    const HostLookUp quick = [](const std::string&) {
        return std::vector<IpAddress>{IpAddress::V4(0x7F000001)};
    };
    EXPECT_EQ(LookUpHostWithin(quick, "update.example", DeadlineAfter(2000)).size(), 1U);
}

// Answers that are no server's: the unspecified addresses (0.0.0.0 reaches the machine itself on
// Linux and under Wine), multicast, broadcast and link-local, in both families and in IPv4-mapped
// form; the neighbours of each range are servers.
TEST(LookUpHost, TellsTheAnswersThatAreNoServer) {
    const struct {
        const wchar_t* address;
        const wchar_t* reason;  // null: a server can have it
    } cases[] = {
        {L"0.0.0.0", L"unspecified"},
        {L"0.1.2.3", L"unspecified"},
        {L"::", L"unspecified"},
        {L"::ffff:0.0.0.0", L"unspecified"},
        {L"224.0.0.1", L"multicast"},
        {L"239.255.255.250", L"multicast"},
        {L"ff02::1", L"multicast"},
        {L"::ffff:224.0.0.251", L"multicast"},
        {L"255.255.255.255", L"broadcast"},
        {L"169.254.10.20", L"link-local"},
        {L"fe80::1", L"link-local"},
        {L"febf::1", L"link-local"},
        {L"::ffff:169.254.0.1", L"link-local"},
        {L"1.0.0.0", nullptr},
        {L"127.0.0.1", nullptr},
        {L"192.0.2.7", nullptr},
        {L"223.255.255.255", nullptr},
        {L"240.0.0.1", nullptr},
        {L"255.255.255.254", nullptr},
        {L"169.253.0.1", nullptr},
        {L"::1", nullptr},
        {L"::ffff:192.0.2.7", nullptr},
        {L"fec0::1", nullptr},
        {L"2001:db8::5", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.address));
        const std::optional<IpAddress> address = ParseIp(c.address);
        ASSERT_TRUE(address);
        const wchar_t* reason = NoServerReason(*address);
        EXPECT_EQ(reason == nullptr ? std::wstring(L"(server)") : std::wstring(reason),
                  c.reason == nullptr ? std::wstring(L"(server)") : std::wstring(c.reason));
    }
}

// A look-up's answers become addresses to try only when a server can have them; a name that
// gives nothing else fails, and says which answers it gave.
TEST(LookUpHost, DropsTheAnswersThatAreNoServer) {
    const auto answering = [](std::vector<const wchar_t*> texts) -> HostLookUp {
        return [texts](const std::string&) {
            std::vector<IpAddress> addresses;
            for (const wchar_t* text : texts) {
                addresses.push_back(*ParseIp(text));
            }
            return addresses;
        };
    };
    const std::vector<IpAddress> kept = LookUpHostWithin(
        answering({L"0.0.0.0", L"192.0.2.7", L"ff02::1", L"fe80::1", L"2001:db8::5"}), "updates",
        DeadlineAfter(2000));
    EXPECT_EQ(kept, (std::vector<IpAddress>{*ParseIp(L"192.0.2.7"), *ParseIp(L"2001:db8::5")}));
    try {
        (void)LookUpHostWithin(answering({L"0.0.0.0", L"::", L"255.255.255.255", L"169.254.1.1"}),
                               "updates", DeadlineAfter(2000));
        FAIL() << "a name of no server's addresses gave addresses";
    } catch (const SocketError& error) {
        EXPECT_FALSE(error.TimedOut());
        EXPECT_EQ(error.Message(),
                  L"The name gives no address a server can have: 0.0.0.0 (unspecified), :: "
                  L"(unspecified), 255.255.255.255 (broadcast), 169.254.1.1 (link-local)");
    }
}

TEST(TcpSocket, CarriesDataBothWaysAndReportsTheClose) {
    TcpSocket listener = TcpSocket::Listen(kLoopback);
    const IpEndpoint listening = listener.LocalEndpoint();
    EXPECT_EQ(listening.Address, kLoopback);
    ASSERT_NE(listening.Port, 0);

    TcpSocket client = TcpSocket::Connect(listening, DeadlineAfter(2000));
    IpEndpoint from;
    TcpSocket server = listener.Accept(DeadlineAfter(2000), from);
    EXPECT_EQ(from.Address, kLoopback);
    // Matching ports prove that the accepted connection is this client's.
    EXPECT_EQ(from.Port, client.LocalEndpoint().Port);
    EXPECT_EQ(client.PeerEndpoint().Port, listening.Port);

    // More than the socket buffers hold at once, so sending has to wait for the reader.
    const std::string payload(3 * 1024 * 1024, 'k');
    std::string received;
    std::vector<char> buffer(65536);
    std::size_t sent = 0;
    // One thread is both sender and reader, so it alternates: 3 MiB goes out in 12 rounds of 256
    // KiB, each read in full before the next. Nothing reads while SendAll runs, so a chunk has to
    // fit in what the two sockets buffer.
    while (received.size() < payload.size()) {
        if (sent < payload.size()) {
            // The template argument is spelt out because 256 * 1024 is an int and the other
            // operand a size_t, which std::min cannot deduce together.
            const std::size_t chunk = std::min<std::size_t>(256 * 1024, payload.size() - sent);
            client.SendAll(std::string_view(payload).substr(sent, chunk), DeadlineAfter(2000));
            sent += chunk;
        }
        while (received.size() < sent) {
            const std::size_t got =
                server.Receive(buffer.data(), buffer.size(), DeadlineAfter(2000));
            // Zero means that the peer has closed. Without this stop the loop would spin for ever,
            // as received would no longer grow.
            ASSERT_GT(got, 0U);
            received.append(buffer.data(), got);
        }
    }
    EXPECT_EQ(received, payload);

    client.Close();
    EXPECT_FALSE(client.Valid());
    // All data was read above, so the close is the next thing to arrive. It is reported as 0
    // bytes, whereas a timeout would throw.
    EXPECT_EQ(server.Receive(buffer.data(), buffer.size(), DeadlineAfter(2000)), 0U);
}

TEST(TcpSocket, EndsEveryWaitAtItsDeadline) {
    TcpSocket listener = TcpSocket::Listen(kLoopback);
    IpEndpoint from;
    {
        const auto start = steady_clock::now();
        try {
            (void)listener.Accept(DeadlineAfter(300), from);
            FAIL() << "accepted a connection nobody made";
        } catch (const SocketError& error) {
            EXPECT_TRUE(error.TimedOut());
        }
        EXPECT_GE(steady_clock::now() - start, milliseconds(250));
        EXPECT_LT(steady_clock::now() - start, kBoundedWait);
    }
    // The client has to stay open to the end of the test: after a close, Receive would return 0 at
    // once instead of running into its deadline.
    TcpSocket client = TcpSocket::Connect(listener.LocalEndpoint(), DeadlineAfter(2000));
    TcpSocket server = listener.Accept(DeadlineAfter(2000), from);
    char byte = 0;
    const auto start = steady_clock::now();
    try {
        (void)server.Receive(&byte, 1, DeadlineAfter(300));
        FAIL() << "received a byte nobody sent";
    } catch (const SocketError& error) {
        EXPECT_TRUE(error.TimedOut());
    }
    EXPECT_LT(steady_clock::now() - start, kBoundedWait);
}

TEST(TcpSocket, ConnectFailsFastWhenRefusedAndAtTheDeadlineWhenUnanswered) {
    std::uint16_t closedPort = 0;
    {
        // The probe closes at the end of this block, which leaves a port number that was just in
        // use and has no listener.
        TcpSocket probe = TcpSocket::Listen(kLoopback);
        closedPort = probe.LocalEndpoint().Port;
    }
    const auto start = steady_clock::now();
    try {
        (void)TcpSocket::Connect({kLoopback, closedPort}, DeadlineAfter(10000));
        FAIL() << "connected to a closed port";
    } catch (const SocketError& error) {
        EXPECT_FALSE(error.TimedOut());
        EXPECT_NE(error.OsError(), 0U);
    }
    // The bound is half of the 10 second deadline, so a Connect that sat out a refusal would be
    // noticed.
    EXPECT_LT(steady_clock::now() - start, kBoundedWait);

    // A listener whose queue is full lets further connection requests go unanswered.
    TcpSocket listener = TcpSocket::Listen(kLoopback);
    // Holds the connected sockets open while nothing accepts them, so that they go on filling the
    // queue.
    std::vector<TcpSocket> queued;
    bool timedOut = false;
    // Stops at the first timeout. The listener's queue has to fill within 16 connections, or
    // timedOut stays false and the last check fails.
    for (int i = 0; i < 16 && !timedOut; ++i) {
        const auto attempt = steady_clock::now();
        try {
            queued.push_back(TcpSocket::Connect(listener.LocalEndpoint(), DeadlineAfter(300)));
        } catch (const SocketError& error) {
            timedOut = error.TimedOut();
            EXPECT_TRUE(timedOut) << error.what();
            EXPECT_LT(steady_clock::now() - attempt, kBoundedWait);
        }
    }
    EXPECT_TRUE(timedOut);
}

// A stop ends every kind of wait of the socket layer long before its own bound: a connect that
// is never answered (a listener whose queue is full), an accept that nobody connects to, a
// receive from a peer that never sends, and a name's look-up that never answers. Each wait is
// given 15 s, as the run gives its servers; the stop comes 300 ms in.
TEST(TcpSocket, AStopEndsEachWaitAtOnce) {
    TcpSocket full = TcpSocket::Listen(kLoopback);
    std::vector<TcpSocket> queued;
    for (int i = 0; i < 16; ++i) {
        try {
            queued.push_back(TcpSocket::Connect(full.LocalEndpoint(), DeadlineAfter(300)));
        } catch (const SocketError&) {
            break;  // the queue is full: the next connect hangs as well
        }
    }
    TcpSocket listening = TcpSocket::Listen(kLoopback);

    const HostLookUp hanging = [](const std::string&) -> std::vector<IpAddress> {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return {kLoopback};
    };
    const struct {
        const char* what;
        std::function<void(const std::stop_token&)> wait;
    } waits[] = {
        {"a connect never answered",
         [&](const std::stop_token& stop) {
             (void)TcpSocket::Connect(full.LocalEndpoint(), DeadlineAfter(15000),
                                      SocketUse::Dialogue, stop);
         }},
        {"an accept nobody connects to",
         [&](const std::stop_token& stop) {
             TcpSocket listener = TcpSocket::Listen(kLoopback, SocketUse::Dialogue, stop);
             IpEndpoint peer;
             (void)listener.Accept(DeadlineAfter(15000), peer);
         }},
        {"a receive from a peer that never sends",
         [&](const std::stop_token& stop) {
             // The stop is the connection's: the accepted socket of a stoppable listener.
             TcpSocket listener = TcpSocket::Listen(kLoopback, SocketUse::Dialogue, stop);
             TcpSocket client = TcpSocket::Connect(listener.LocalEndpoint(), DeadlineAfter(2000));
             IpEndpoint peer;
             TcpSocket accepted = listener.Accept(DeadlineAfter(2000), peer);
             char buffer[8];
             (void)accepted.Receive(buffer, sizeof(buffer), DeadlineAfter(15000));
         }},
        {"a look-up never answered",
         [&](const std::stop_token& stop) {
             (void)LookUpHostWithin(hanging, "update.example", DeadlineAfter(15000), stop);
         }},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.what);
        std::stop_source stop;
        std::thread stopper([&stop] {
            std::this_thread::sleep_for(milliseconds(300));
            stop.request_stop();
        });
        const auto start = steady_clock::now();
        try {
            w.wait(stop.get_token());
            ADD_FAILURE() << "the wait ended without the stop";
        } catch (const SocketError& error) {
            EXPECT_TRUE(error.Stopped()) << error.what();
            EXPECT_FALSE(error.TimedOut());
        }
        const auto took = steady_clock::now() - start;
        stopper.join();
        EXPECT_GE(took, milliseconds(250));
        EXPECT_LT(took, std::chrono::seconds(2));
    }
    // A stop asked before the wait ends it before anything is sent or looked up.
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_THROW((void)TcpSocket::Connect(listening.LocalEndpoint(), DeadlineAfter(15000),
                                          SocketUse::Dialogue, stopped.get_token()),
                 SocketError);
    bool lookedUp = false;
    const HostLookUp noting = [&lookedUp](const std::string&) {
        lookedUp = true;
        return std::vector<IpAddress>{kLoopback};
    };
    EXPECT_THROW(
        (void)LookUpHostWithin(noting, "update.example", DeadlineAfter(15000), stopped.get_token()),
        SocketError);
    EXPECT_FALSE(lookedUp);
}

// Look-ups that share one bound: each waits only for what the earlier ones left, only the time
// spent looking up counts, and once it is spent nothing more is looked up.
TEST(LookUpHost, SharedLookUpsSpendOneBound) {
    int calls = 0;
    const HostLookUp slow = [&calls](const std::string& name) -> std::vector<IpAddress> {
        ++calls;
        if (name == "quick.example") {
            return {kLoopback};
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return {kLoopback};
    };
    SharedLookUps lookUps(slow, milliseconds(800));
    EXPECT_EQ(lookUps.LookUp("quick.example").size(), 1U);
    // Time between look-ups is not the look-ups'.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_GT(lookUps.Left(), milliseconds(700));
    const auto start = steady_clock::now();
    for (const char* name : {"never.example", "late.example"}) {
        try {
            (void)lookUps.LookUp(name, DeadlineAfter(15000));
            ADD_FAILURE() << name << " gave addresses";
        } catch (const SocketError& error) {
            EXPECT_TRUE(error.TimedOut()) << error.what();
        }
    }
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(700));
    EXPECT_LT(took, milliseconds(2000));
    EXPECT_EQ(lookUps.Left(), milliseconds(0));
    // The name after the bound was spent was never asked.
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kestrin
