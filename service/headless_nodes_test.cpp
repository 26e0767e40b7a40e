// The service on several nodes: processes that share the station port
// (--reuse-port), and stations that come through a balancer's PROXY header.

#include "bridge/mqtt_test_broker.h"
#include "headless_test_support.h"

#include <QJsonDocument>
#include <QJsonObject>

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
    const QString port = QString::number(testsupport::FreePort());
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

// Two real services share the port (--reuse-port) as nodes a and b of one
// broker and prefix (--node): every station's retained state names the node
// that polls it, and a command is carried out by that node alone.
TEST_F(Headless, TwoNodesOnOnePortEachPublishAndCommandTheStationsTheyHold) {
    mosquitto_lib_init();
    mqtttest::Broker broker;
    ASSERT_TRUE(broker.start());
    const QString prefix = QStringLiteral("plant");
    mqtttest::Watcher watcher(broker.port());
    watcher.subscribe("plant/#");
    const QString port = QString::number(testsupport::FreePort());
    const auto node = [&](const char* name) {
        return QStringList{QStringLiteral("--port"), port, QStringLiteral("--reuse-port"),
                           QStringLiteral("--traffic"), QStringLiteral("--mqtt"),
                           QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
                           QStringLiteral("--mqtt-prefix"), prefix, QStringLiteral("--node"),
                           QLatin1String(name)} +
               Quiet;
    };
    Service a(env, node("a"));
    Service b(env, node("b"));
    ASSERT_TRUE(a.listening()) << a.out.constData();
    ASSERT_TRUE(b.listening()) << b.out.constData();
    ASSERT_TRUE(watcher.waitFor(QStringLiteral("plant/nodes/a/status"), "online"));
    ASSERT_TRUE(watcher.waitFor(QStringLiteral("plant/nodes/b/status"), "online"));

    // Stations from addresses of their own, so that each has a key of its
    // own; each answers its first reading.
    constexpr int Stations = 16;
    std::vector<std::unique_ptr<QTcpSocket>> stations;
    std::vector<QByteArray> asked(Stations);
    for (int i = 0; i < Stations; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QTcpSocket* s = socket.get();
        QObject::connect(s, &QTcpSocket::readyRead, [s, &got = asked[std::size_t(i)]] {
            got += s->readAll();
            if (got.size() == 15)
                s->write(headlesstest::Reply("1010"));
            else if (got.size() == 30)
                s->write(headlesstest::Reply("0011"));
        });
        s->bind(QHostAddress(QStringLiteral("127.1.0.%1").arg(i + 1)));
        s->connectToHost(QStringLiteral("127.0.0.1"), quint16(port.toUInt()));
        stations.push_back(std::move(socket));
    }
    const auto keyOf = [](int i) { return QStringLiteral("1_127.1.0.%1").arg(i + 1); };
    const auto stateOf = [&](int i) {
        const auto found = watcher.on(prefix + QStringLiteral("/stations/") + keyOf(i) +
                                      QStringLiteral("/state"));
        return found.empty() ? QJsonObject() : QJsonDocument::fromJson(found.back().payload).object();
    };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (int i = 0; i < Stations; ++i)
                if (stateOf(i)[QStringLiteral("outputs")].toString() != QStringLiteral("0011"))
                    return false;
            return true;
        },
        15000));
    int held[2] = {0, 0};
    int onB = -1;
    for (int i = 0; i < Stations; ++i) {
        const QByteArray from = "Connected from 127.1.0." + QByteArray::number(i + 1) + ":";
        const bool byA = a.out.contains(from);
        EXPECT_NE(byA, b.out.contains(from)) << keyOf(i).toStdString();
        const QJsonObject state = stateOf(i);
        EXPECT_EQ(state[QStringLiteral("node")].toString(),
                  byA ? QStringLiteral("a") : QStringLiteral("b"))
            << keyOf(i).toStdString();
        EXPECT_TRUE(state[QStringLiteral("connected")].toBool());
        ++held[byA ? 0 : 1];
        if (!byA)
            onB = i;
    }
    EXPECT_GT(held[0], 0);
    ASSERT_GT(held[1], 0);

    // A command for a station of b: b switches it, a says nothing.
    const QString topic = prefix + QStringLiteral("/stations/") + keyOf(onB) + u'/';
    watcher.publish(topic + QStringLiteral("Y0/set"), "1");
    QTcpSocket* station = stations[std::size_t(onB)].get();
    QByteArray& got = asked[std::size_t(onB)];
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() >= 46; }, 10000)) << b.out.constData();
    EXPECT_EQ(got.mid(30, 16), stationframes::OutSetRequest(0, 1));
    station->write(headlesstest::Reply("", "45"));
    EXPECT_TRUE(watcher.waitFor(topic + QStringLiteral("Y0/result"), "{\"ok\":true,\"value\":1}"));
    QTest::qWait(300);
    EXPECT_EQ(watcher.on(topic + QStringLiteral("Y0/result")).size(), 1u);
    const QByteArray line = "MQTT: switch Y0 of station " + keyOf(onB).toLatin1();
    EXPECT_TRUE(b.out.contains(line)) << b.out.constData();
    EXPECT_FALSE(a.out.contains(line));
    EXPECT_FALSE(a.out.contains(keyOf(onB).toLatin1() + "/Y0/set")) << a.out.constData();
}
