// The service on several nodes: processes that share the station port
// (--reuse-port), and stations that come through a balancer's PROXY header.

#include "headless_test_support.h"

#include <QProcess>
#include <memory>
#include <vector>

using headlesstest::Headless;

namespace {

// A service of its own, beside the one the fixture starts.
struct Service {
    QProcess process;
    QByteArray out;

    Service(const QProcessEnvironment& env, const QStringList& args) {
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += process.readAllStandardOutput(); });
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(BRANTLE_EXECUTABLE), QStringList{QStringLiteral("--headless")} + args);
    }
    ~Service() {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
            process.waitForFinished(2000);
        }
    }
    bool listening() {
        return QTest::qWaitFor([&] { return out.contains("started successfully."); }, 10000);
    }
    int connections() const { return int(out.count("TCP ERROR: Connected from 127.0.0.1:")); }
};

const QStringList Quiet{QStringLiteral("--no-history"), QStringLiteral("--log-folder"),
                        QStringLiteral("none")};

} // namespace

// Two services with --reuse-port on one port both start, and the system
// spreads the stations over them: each polls some, together all. Without the
// option a third cannot take the port.
TEST_F(Headless, TwoServicesWithReusePortShareTheStationPort) {
    const QString port = QString::number(headlesstest::FreePort());
    const QStringList args =
        QStringList{QStringLiteral("--port"), port, QStringLiteral("--reuse-port")} + Quiet;
    Service first(env, args);
    ASSERT_TRUE(first.listening()) << first.out.constData();
    Service second(env, args);
    ASSERT_TRUE(second.listening()) << second.out.constData();

    // Each connection is a new source port, which the system hashes to
    // one of the two; 40 all on one side would be a 1 in 2^39 chance.
    constexpr int Stations = 40;
    std::vector<std::unique_ptr<QTcpSocket>> stations;
    std::vector<QByteArray> asked(Stations);
    for (int i = 0; i < Stations; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QObject::connect(socket.get(), &QTcpSocket::readyRead,
                         [s = socket.get(), &got = asked[std::size_t(i)]] { got += s->readAll(); });
        socket->connectToHost(QStringLiteral("127.0.0.1"), quint16(port.toUInt()));
        stations.push_back(std::move(socket));
    }
    // Every station is polled, by one service or the other.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::all_of(asked.begin(), asked.end(),
                               [](const QByteArray& a) { return a.size() >= 15; });
        },
        15000));
    for (const QByteArray& a : asked)
        EXPECT_EQ(a.left(15), stationframes::InGetRequest);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return first.connections() + second.connections() == Stations; }, 5000))
        << first.connections() << " + " << second.connections();
    EXPECT_GT(first.connections(), 0);
    EXPECT_GT(second.connections(), 0);

    Service without(env, QStringList{QStringLiteral("--port"), port} + Quiet);
    ASSERT_TRUE(without.process.waitForFinished(10000));
    without.out += without.process.readAllStandardOutput();
    EXPECT_EQ(without.process.exitCode(), 1);
    EXPECT_TRUE(without.out.contains("Address already in use")) << without.out.constData();
}

// Through a trusted balancer a station is known by the address its header
// gives in its terminal lines; bytes that are no header are refused.
TEST_F(Headless, AStationThroughATrustedProxyIsKnownByItsOwnAddress) {
    ASSERT_NO_FATAL_FAILURE(start(QStringList{QStringLiteral("--proxy-protocol"),
                                              QStringLiteral("--trusted-proxy"),
                                              QStringLiteral("127.0.0.0/8"),
                                              QStringLiteral("--metrics"),
                                              QStringLiteral("127.0.0.1:0")} +
                                  Quiet));
    connectStation();
    station.write("PROXY TCP4 192.0.2.7 198.51.100.1 40123 5700\r\n");
    ASSERT_NO_FATAL_FAILURE(answerOneActualization());
    EXPECT_TRUE(out.contains("is station 192.0.2.7:40123")) << out.constData();
    EXPECT_TRUE(out.contains("[192.0.2.7:40123] E InGet: Finished successfully")) << out.constData();

    // Bytes that are no header close the connection with one line.
    QTcpSocket other;
    other.connectToHost(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(other.waitForConnected(5000));
    other.write("\x02" "014404X0000");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return other.state() == QAbstractSocket::UnconnectedState; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return out.contains("no PROXY header"); }, 5000))
        << out.constData();
    EXPECT_EQ(out.count("closed: no PROXY header"), 1);

    // The refusal is counted where the metrics show it.
    const QRegularExpression at(QStringLiteral("Metrics listening on http://127.0.0.1:(\\d+)/"));
    const QRegularExpressionMatch m = at.match(QString::fromLatin1(out));
    ASSERT_TRUE(m.hasMatch()) << out.constData();
    QTcpSocket metrics;
    QByteArray page;
    QObject::connect(&metrics, &QTcpSocket::readyRead, [&] { page += metrics.readAll(); });
    metrics.connectToHost(QStringLiteral("127.0.0.1"), quint16(m.captured(1).toUInt()));
    ASSERT_TRUE(metrics.waitForConnected(5000));
    metrics.write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The round-trip family comes after the counters.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.contains("brantle_round_trip_seconds_count"); }, 5000))
        << page.constData();
    EXPECT_TRUE(page.contains("\nbrantle_proxy_rejected_total 1\n")) << page.constData();
    EXPECT_TRUE(page.contains("\nbrantle_stations_connected 1\n")) << page.constData();
}
