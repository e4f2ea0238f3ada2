#include "Platform/Net/Socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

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
    EXPECT_EQ(FormatIpv4(0xC0A80AFF), "192.168.10.255");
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
    EXPECT_EQ(from.Port, client.LocalEndpoint().Port);
    EXPECT_EQ(client.PeerEndpoint().Port, listening.Port);

    // More than the socket buffers hold at once, so sending has to wait for the reader.
    const std::string payload(3 * 1024 * 1024, 'k');
    std::string received;
    std::vector<char> buffer(65536);
    std::size_t sent = 0;
    while (received.size() < payload.size()) {
        if (sent < payload.size()) {
            const std::size_t chunk = std::min<std::size_t>(256 * 1024, payload.size() - sent);
            client.SendAll(std::string_view(payload).substr(sent, chunk), DeadlineAfter(2000));
            sent += chunk;
        }
        while (received.size() < sent) {
            const std::size_t got =
                server.Receive(buffer.data(), buffer.size(), DeadlineAfter(2000));
            ASSERT_GT(got, 0U);
            received.append(buffer.data(), got);
        }
    }
    EXPECT_EQ(received, payload);

    client.Close();
    EXPECT_FALSE(client.Valid());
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
    EXPECT_LT(steady_clock::now() - start, kBoundedWait);

    // A listener whose queue is full lets further connection requests go unanswered.
    TcpSocket listener = TcpSocket::Listen(kLoopback);
    std::vector<TcpSocket> queued;
    bool timedOut = false;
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

}  // namespace
}  // namespace kestrin
