// Stations behind a load balancer that sends a PROXY header first: the
// station is known by the source the header names (key, station list,
// snapshot), the header never reaches the frames, and a connection that
// cannot show a good header from a trusted balancer is closed and counted.

#include "station_controller.h"
#include "station_key.h"
#include "tests/support/scripted_station.h"
#include "tests/support/station_frames.h"
#include "toolkit/tick_clock.h"

#include <QTest>
#include <atomic>
#include <gtest/gtest.h>

namespace {

using stationframes::WithChecksum;

// The length argument is needed because the signature holds a zero byte, where a plain C-string
// constructor would stop after six bytes.
const QByteArray V2Sig("\r\n\r\n\0\r\nQUIT\n", 12);

QByteArray v2(char command, char family, const QByteArray& block) {
    // A version 2 header is the signature, a command byte, a family byte and the block length in
    // two bytes, high byte first; a 36-byte block gives the length bytes 0 and 36.
    return V2Sig + command + family + char(block.size() >> 8) + char(block.size() & 0xFF) + block;
}

// 2001:db8::7 port 40124 to 2001:db8::1 port 5700.
QByteArray tcp6Block() {
    // Offsets 0 to 15 hold the source address, 16 to 31 the destination, then two bytes each for
    // the source and destination ports, high byte first; the unset bytes stay zero.
    QByteArray b(36, '\0');
    b[0] = 0x20, b[1] = 0x01, b[2] = char(0x0D), b[3] = char(0xB8), b[15] = 7;
    b[16] = 0x20, b[17] = 0x01, b[18] = char(0x0D), b[19] = char(0xB8), b[31] = 1;
    b[32] = char(0x9C), b[33] = char(0xBC), b[34] = 0x16, b[35] = 0x44;
    return b;
}

class StationProxyTest : public ::testing::Test {
protected:
    void SetUp() override { toolkit::SetTickClock([this] { return now.load(); }); }
    // The hook captures this fixture, so it is replaced before the fixture is destroyed and no
    // later test reads this counter.
    void TearDown() override { toolkit::SetTickClock({}); }

    // Port 0 is resolved when the controller starts and read back through Tcp()->ServerPort(); the
    // 60 s reply timeout stays well beyond every wait and clock step in these tests.
    static TStationControllerSettings settings(const char* trusted, bool greeting = false) {
        TStationControllerSettings s;
        s.ServerPort = 0;
        s.Fleet = true;
        s.ReplyTimeoutMs = 60000;
        s.ProxyProtocol = true;
        s.TrustedProxies = {QHostAddress::parseSubnet(QLatin1String(trusted))};
        if (greeting)
            s.Greeting = QStringLiteral("ID:(\\w+)\\r\\n");
        return s;
    }

    // Tests move time only by adding to this counter, which lets a deadline pass without waiting
    // for it.
    std::atomic<std::uint32_t> now{1000};
};

// The station list numbers the station at 192.0.2.7 as 3.
TEST_F(StationProxyTest, TheHeaderNamesTheStationAndNeverReachesTheFrames) {
    struct Case {
        const char* name;
        QList<QByteArray> sends; // sent one after the other before the first request
        QString key;
        const char* address;
        const char* host; // what the station list was asked about
        const char* number;
    };
    const QByteArray v1 = "PROXY TCP4 192.0.2.7 198.51.100.1 40123 5700\r\n";
    const QByteArray tcp6 = v2(0x21, 0x21, tcp6Block());
    // The pieced cases check that a header split across reads is put together; the greeting case
    // checks that bytes after the header go on to the greeting; UNKNOWN sets no address to
    // compare, since the balancer's port varies.
    const Case cases[] = {
        {"version 1", {v1}, station_key::Of(3, QStringLiteral("192.0.2.7")), "192.0.2.7:40123",
         "192.0.2.7", "03"},
        {"version 1 in pieces", {v1.left(9), v1.mid(9, 20), v1.mid(29)},
         station_key::Of(3, QStringLiteral("192.0.2.7")), "192.0.2.7:40123", "192.0.2.7", "03"},
        {"version 2 IPv6 in pieces", {tcp6.left(14), tcp6.mid(14)},
         station_key::Of(1, QStringLiteral("2001:db8::7")), "[2001:db8::7]:40124", "2001:db8::7",
         "01"},
        {"header and greeting in one read", {v1 + "ID:4711\r\n"},
         station_key::Identity(QStringLiteral("4711")), "192.0.2.7:40123", "192.0.2.7", "03"},
        {"UNKNOWN keeps the balancer's address", {"PROXY UNKNOWN\r\n"},
         station_key::Of(1, QStringLiteral("127.0.0.1")), nullptr, "127.0.0.1", "01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A greeting is looked for only when the case sends one, so the other cases are polled
        // without a greeting wait.
        TStationController controller(settings("127.0.0.0/8", c.sends[0].contains("ID:")));
        QStringList askedFor;
        // Every host the list is asked about is recorded, to show later that the balancer's
        // address never was.
        controller.SetProfileSource([&askedFor](const QString& host, const QString&) {
            askedFor << host;
            TStationProfile profile;
            if (host == QStringLiteral("192.0.2.7"))
                profile.number = 3;
            return profile;
        });
        TStationSnapshot last;
        int added = 0;
        QObject::connect(&controller, &TStationController::stationChanged,
                         [&last](const TStationSnapshot& s) { last = s; });
        QObject::connect(&controller, &TStationController::stationAdded,
                         [&added](TStationLink*) { ++added; });
        ASSERT_TRUE(controller.Start());
        stationframes::ScriptedStation station(controller.Tcp()->ServerPort());
        ASSERT_TRUE(station.waitConnected());
        // No station may be added while the header is still incomplete; the short wait lets the
        // controller read each piece on its own.
        for (const QByteArray& bytes : c.sends) {
            EXPECT_EQ(added, 0) << "a station before its header was read";
            station.send(bytes);
            QTest::qWait(30);
        }
        const QByteArray number(c.number);
        ASSERT_EQ(station.take(15, 3000), WithChecksum("\x02" + number + "4404X0000"));
        station.send(WithChecksum("\x02" + number + "440" + "1010"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return last.inputsReadAt != 0; }, 3000));
        EXPECT_EQ(added, 1);
        EXPECT_EQ(last.key, c.key);
        if (c.address) {
            EXPECT_EQ(last.address, QLatin1String(c.address));
        }
        EXPECT_EQ(last.host, QLatin1String(c.host));
        EXPECT_FALSE(askedFor.isEmpty());
        EXPECT_FALSE(askedFor.contains(QStringLiteral("127.0.0.1")) && c.address)
            << "the list was asked about the balancer";
        EXPECT_EQ(last.inputs[0], 1);
        EXPECT_EQ(last.badFrames, 0u);
        EXPECT_EQ(controller.ProxyRejected(), 0u);
    }
}

// Each way a connection fails to show a good header: closed, with one line
// that says why, counted; a balancer's health check is closed quietly.
TEST_F(StationProxyTest, AConnectionWithoutAGoodHeaderIsClosedAndCounted) {
    struct Case {
        const char* name;
        const char* trusted;
        QByteArray send;
        std::uint32_t waitMs; // tick-clock time that passes after the send
        const char* reason;   // in the closing line; null: closed without a line
        bool leave = false;   // the balancer closes after the send
    };
    // The two cases that never finish a header add 5000 ms of tick-clock time to reach the
    // deadline; LOCAL is closed without a line and is not counted.
    const Case cases[] = {
        {"not a trusted balancer", "10.0.0.0/8", "PROXY UNKNOWN\r\n", 0, "not from a trusted proxy"},
        {"frames without a header", "127.0.0.1/32", "\x02" "01" "4404X0000", 0, "no PROXY header"},
        {"a broken version 1 line", "::ffff:127.0.0.0/104",
         "PROXY TCP4 300.0.0.1 10.0.0.1 1 2\r\n", 0, "not IPv4"},
        {"a header that never ends", "127.0.0.0/8", "PROXY TCP4 192.0.2.7", 5000,
         "no complete PROXY header within 5000 ms"},
        {"nothing at all", "127.0.0.0/8", {}, 5000, "no complete PROXY header"},
        {"version 2 LOCAL", "127.0.0.0/8", v2(0x20, 0x00, {}), 0, nullptr},
        {"the balancer leaves halfway", "127.0.0.0/8", "PROXY TCP4 192.0.2.7 ", 0,
         "ended before its PROXY header", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TStationController controller(settings(c.trusted));
        QStringList errors;
        // Only error lines that begin with "Connection from" are kept: each rejected connection
        // must give exactly one.
        QObject::connect(&controller, &TStationController::terminalText,
                         [&errors](TStationLink*, const QString& text, int kind) {
                             if (kind == tkError && text.startsWith(QLatin1String("Connection from")))
                                 errors << text;
                         });
        int added = 0;
        QObject::connect(&controller, &TStationController::stationAdded,
                         [&added](TStationLink*) { ++added; });
        ASSERT_TRUE(controller.Start());
        stationframes::ScriptedStation station(controller.Tcp()->ServerPort());
        ASSERT_TRUE(station.waitConnected());
        if (!c.send.isEmpty())
            station.send(c.send);
        // The wait lets the controller read the send before the balancer leaves or the clock
        // moves.
        QTest::qWait(50);
        if (c.leave)
            station.socket.disconnectFromHost();
        // Advancing the tick clock passes the header deadline at once; the real-time wait below
        // only gives the scheduler time to notice it.
        now += c.waitMs;
        // The scheduler looks at the clock at least once a second.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // The controller must have closed the socket and, for a case that gives a reason,
                // written its line before the checks run.
                return station.socket.state() == QAbstractSocket::UnconnectedState &&
                       (!c.reason || !errors.isEmpty());
            },
            3000));
        EXPECT_EQ(added, 0);
        EXPECT_EQ(controller.StationCount(), 0);
        // Nothing may be sent back, since no station was ever made from the connection.
        EXPECT_TRUE(station.received.isEmpty()) << "a request went to the balancer";
        if (c.reason) {
            EXPECT_EQ(controller.ProxyRejected(), 1u);
            ASSERT_EQ(errors.size(), 1) << errors.join(u'\n').toStdString();
            EXPECT_TRUE(errors[0].contains(QLatin1String(c.reason))) << errors[0].toStdString();
            // With no source read, the closing line names the connection by the balancer's
            // loopback address.
            EXPECT_TRUE(errors[0].contains(QStringLiteral("127.0.0.1:"))) << errors[0].toStdString();
        } else {
            // A LOCAL header does not add to the rejection count.
            EXPECT_EQ(controller.ProxyRejected(), 0u);
            EXPECT_TRUE(errors.isEmpty()) << errors.join(u'\n').toStdString();
        }
    }
}

} // namespace
