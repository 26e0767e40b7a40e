// The bridge fed by a real station controller: a simulated station on a real
// socket, a real Mosquitto broker, a client of the broker standing for a
// dashboard that watches and switches.

#include "bridge/controller_bridge.h"
#include "bridge/mqtt_test_broker.h"
#include "controller/station_controller.h"
#include "test_messages.h"
#include "tools/plc_sim/station_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace bridge;
using mqtttest::Broker;
using mqtttest::Watcher;

namespace {

const QString Key = QStringLiteral("1_127.0.0.1");

// Each test runs its own broker, controller and adapter, plus a watcher client subscribed to every
// topic under the test prefix.
class ControllerBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        mosquitto_lib_init();
        // Without the broker program SetUp fails rather than skipping the test.
        ASSERT_FALSE(mqtttest::findMosquitto().isEmpty())
            << "the mosquitto broker is not installed";
        ASSERT_TRUE(broker.start());
    }
    // The simulated station goes first, then the adapter, then the controller it follows; the
    // watcher and broker are left to the member destructors.
    void TearDown() override {
        client.reset();
        adapter.reset();
        controller.reset();
    }

    void start(bool fleet) {
        TStationControllerSettings s;
        // Port 0 lets the system choose a free port, read back later through Tcp()->ServerPort().
        s.ServerPort = 0;
        // A short reply timeout makes a silent station's requests fail quickly.
        s.ReplyTimeoutMs = 300;
        s.Fleet = fleet;
        controller = std::make_unique<TStationController>(s);
        QObject::connect(controller.get(), &TStationController::terminalText,
                         [this](TStationLink*, const QString& text, int) { lines << text; });
        ASSERT_TRUE(controller->Start());
        adapter = std::make_unique<ControllerBridge>(controller.get());
        // A 50 ms state interval lets state records arrive well within the waits.
        adapter->setStateIntervalMs(50);
        BridgeOptions o;
        o.broker.host = QStringLiteral("127.0.0.1");
        o.broker.port = broker.port();
        o.prefix = QStringLiteral("brantle/test");
        QString error;
        ASSERT_TRUE(adapter->start(o, &error)) << error.toStdString();
        // Waits up to five seconds for the bridge's broker connection before the watcher is
        // created.
        ASSERT_TRUE(QTest::qWaitFor([&] { return adapter->bridge().isConnected(); }, 5000));
        watcher = std::make_unique<Watcher>(broker.port());
        watcher->subscribe("brantle/test/#");
    }
    void connectStation() {
        // Inputs 1010 and output Y3 on differ from the defaults; Y3 at "1" shows the first reading
        // went through.
        station.setInputs({true, false, true, false});
        station.setOutput(3, true);
        client = std::make_unique<plcsim::StationClient>(station);
        client->start(QStringLiteral("127.0.0.1"), quint16(controller->Tcp()->ServerPort()));
        ASSERT_TRUE(watcher->waitFor(topic(QStringLiteral("Y3")), "1"))
            << "the station's first actualization reaches the broker";
    }
    QString topic(const QString& leaf) const {
        return QStringLiteral("brantle/test/stations/") + Key + u'/' + leaf;
    }
    // Parses the newest payload seen on the topic; with none seen it gives an empty object, so
    // field lookups return their defaults.
    QJsonObject lastJson(const QString& leaf) {
        const auto found = watcher->on(topic(leaf));
        return found.empty() ? QJsonObject()
                             : QJsonDocument::fromJson(found.back().payload).object();
    }
    // True if any terminal line collected from the controller contains text.
    bool saw(const QString& text) const {
        for (const QString& l : lines)
            if (l.contains(text))
                return true;
        return false;
    }

    // Refusals and broker trouble are warnings of the bridge on purpose.
    testsupport::ExpectedMessage bridgeWarnings{QtWarningMsg,
                                                QRegularExpression(QStringLiteral("^MQTT"))};
    Broker broker;
    std::unique_ptr<TStationController> controller;
    std::unique_ptr<ControllerBridge> adapter;
    std::unique_ptr<Watcher> watcher;
    plcsim::SimulatedStation station;
    std::unique_ptr<plcsim::StationClient> client;
    QStringList lines;
};

} // namespace

TEST_F(ControllerBridgeTest, FleetStationIsPublishedAndASetSwitchesItsOutput) {
    start(true);
    connectStation();
    // X0 to X3 follow the inputs set in connectStation (1010) and Y0 to Y3 the outputs (only Y3
    // on); i = 5 checks leaf "Y1" against "0".
    const QByteArray expected[8] = {"1", "0", "1", "0", "0", "0", "0", "1"};
    for (int i = 0; i < 8; ++i) {
        const QString leaf = QString(QLatin1Char(i < 4 ? 'X' : 'Y')) + QString::number(i % 4);
        EXPECT_TRUE(watcher->waitFor(topic(leaf), expected[i])) << leaf.toStdString();
    }
    // State records are throttled, so the test waits for one showing outputs 0001 before reading
    // it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return lastJson(QStringLiteral("state"))[QStringLiteral("outputs")].toString() ==
                   QStringLiteral("0001");
        },
        5000));
    const QJsonObject state = lastJson(QStringLiteral("state"));
    EXPECT_EQ(state[QStringLiteral("station")].toInt(), 1);
    EXPECT_EQ(state[QStringLiteral("address")].toString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(state[QStringLiteral("connected")].toBool(), true);
    EXPECT_GE(state[QStringLiteral("validReplies")].toInt(), 2);
    EXPECT_EQ(lastJson(QStringLiteral("event"))[QStringLiteral("event")].toString(),
              QStringLiteral("connected"));

    // The switch runs through the controller's queue like a ticked box.
    QSignalSpy queued(controller.get(), &TStationController::commandQueued);
    // A dashboard-style set for Y1 must yield a success result, switch the simulated output,
    // republish Y1 and queue exactly one command.
    watcher->publish(topic(QStringLiteral("Y1/set")), "1");
    ASSERT_TRUE(watcher->waitFor(topic(QStringLiteral("Y1/result")), "{\"ok\":true,\"value\":1}"));
    EXPECT_TRUE(station.output(1));
    EXPECT_TRUE(watcher->waitFor(topic(QStringLiteral("Y1")), "1"));
    EXPECT_EQ(queued.size(), 1);
    EXPECT_TRUE(saw(QStringLiteral("MQTT: switch Y1 of station 1_127.0.0.1 to 1")));
    EXPECT_TRUE(saw(QStringLiteral("OutSet: Finished successfully")));

    // The station leaves: an event, and the retained state says so.
    client->stop();
    // The station closing its socket must produce a disconnected event.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return lastJson(QStringLiteral("event"))[QStringLiteral("event")].toString() ==
                   QStringLiteral("disconnected");
        },
        5000));
    // toBool(true) makes a missing field fail the check.
    EXPECT_EQ(lastJson(QStringLiteral("state"))[QStringLiteral("connected")].toBool(true), false);
}

TEST_F(ControllerBridgeTest, ClassicModeRefusesSetsButPublishesReads) {
    // Classic mode still publishes readings but answers a set with a refusal naming fleet mode.
    start(false);
    connectStation();
    EXPECT_TRUE(watcher->waitFor(topic(QStringLiteral("X2")), "1"));
    watcher->publish(topic(QStringLiteral("Y0/set")), "1");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !watcher->on(topic(QStringLiteral("Y0/result"))).empty(); }, 5000));
    const QJsonObject result = lastJson(QStringLiteral("Y0/result"));
    EXPECT_FALSE(result[QStringLiteral("ok")].toBool(true));
    EXPECT_TRUE(result[QStringLiteral("reason")].toString().contains(QStringLiteral("fleet mode")));
    EXPECT_TRUE(saw(QStringLiteral("MQTT command for 1_127.0.0.1 Y0 refused")));
    // No OutSet line shows that the refused set never reached the controller's queue.
    EXPECT_FALSE(saw(QStringLiteral("OutSet")));
    EXPECT_FALSE(station.output(0));
}

TEST_F(ControllerBridgeTest, CommandsForASilentStationAreBoundedAndFailWhenItLeaves) {
    start(true);
    connectStation();
    // A silent station answers nothing, so accepted commands stay pending.
    station.faults().silent = true;
    // Twelve sets: the first eight fill the limit and the last four are refused with "still
    // waiting".
    for (int i = 0; i < ControllerBridge::MaxPendingPerStation + 4; ++i)
        watcher->publish(topic(QStringLiteral("Y0/set")), i % 2 ? "0" : "1");
    const auto results = [&] { return watcher->on(topic(QStringLiteral("Y0/result"))); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return results().size() == 4; }, 5000));
    for (const auto& r : results())
        EXPECT_TRUE(r.payload.contains("still waiting")) << r.payload.constData();

    // When the station leaves, each of the eight waiting commands ends with a failed result, after
    // the four refusals.
    client->stop();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return results().size() == 4 + ControllerBridge::MaxPendingPerStation; }, 5000));
    for (std::size_t i = 4; i < results().size(); ++i)
        EXPECT_TRUE(results()[i].payload.contains("disconnected before it answered"))
            << results()[i].payload.constData();
}

// A station on a loopback address of its own, so that several stations of
// the same number have keys of their own.
class StationFrom : public QObject {
public:
    // Binding to a chosen loopback address gives each station its own host and so its own key,
    // while all keep station number 1.
    StationFrom(const QString& from, quint16 port) {
        connect(&socket, &QTcpSocket::readyRead, this, [this] {
            // Each block received is answered with whatever the simulated station produces for it.
            for (const plcsim::Chunk& c : station.receive(socket.readAll()))
                socket.write(c.bytes);
        });
        socket.bind(QHostAddress(from));
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    }
    plcsim::SimulatedStation station;
    QTcpSocket socket;
};

TEST_F(ControllerBridgeTest, AtShutdownEveryStationSaysDisconnectedBeforeTheBridgeGoesOffline) {
    start(true);
    constexpr int Count = 12;
    std::vector<std::unique_ptr<StationFrom>> stations;
    const auto topicOf = [](int i, const char* leaf) {
        return QStringLiteral("brantle/test/stations/1_127.0.0.%1/%2")
            .arg(i + 2)
            .arg(QLatin1String(leaf));
    };
    for (int i = 0; i < Count; ++i)
        stations.push_back(std::make_unique<StationFrom>(QStringLiteral("127.0.0.%1").arg(i + 2),
                                                         quint16(controller->Tcp()->ServerPort())));
    // Y3 at "0" means each station's first reading reached the broker.
    for (int i = 0; i < Count; ++i)
        ASSERT_TRUE(watcher->waitFor(topicOf(i, "Y3"), "0")) << i;

    // The service's order: the controller stops, then its attachments go.
    controller->Stop();
    adapter.reset();
    ASSERT_TRUE(watcher->waitFor(QStringLiteral("brantle/test/status"), "offline"));
    const auto all = watcher->messages();
    // The index of the last offline status message, against which each station's messages are
    // ordered.
    std::size_t offlineAt = 0;
    for (std::size_t n = 0; n < all.size(); ++n)
        if (all[n].topic == QStringLiteral("brantle/test/status") && all[n].payload == "offline")
            offlineAt = n;
    // For each station the last state record must say disconnected, and both it and a disconnected
    // event must come before the offline status.
    for (int i = 0; i < Count; ++i) {
        std::ptrdiff_t lastState = -1, disconnected = -1;
        for (std::size_t n = 0; n < all.size(); ++n) {
            if (all[n].topic == topicOf(i, "state"))
                lastState = std::ptrdiff_t(n);
            if (all[n].topic == topicOf(i, "event") && all[n].payload.contains("disconnected"))
                disconnected = std::ptrdiff_t(n);
        }
        ASSERT_GE(lastState, 0) << i;
        EXPECT_FALSE(QJsonDocument::fromJson(all[std::size_t(lastState)].payload)
                         .object()[QStringLiteral("connected")]
                         .toBool(true))
            << i;
        EXPECT_LT(lastState, std::ptrdiff_t(offlineAt)) << i;
        EXPECT_GE(disconnected, 0) << i;
        EXPECT_LT(disconnected, std::ptrdiff_t(offlineAt)) << i;
    }
}

// A modem that reconnects before its old connection is dropped: both
// connections have the same key. The older leaving changes nothing on the
// broker; the newer answers for the key, takes its commands, and its leaving
// is the station's.
TEST_F(ControllerBridgeTest, AReconnectedStationKeepsItsTopicsUntilItsLastConnectionLeaves) {
    start(true);
    const auto port = quint16(controller->Tcp()->ServerPort());
    auto older = std::make_unique<StationFrom>(QStringLiteral("127.0.0.1"), port);
    ASSERT_TRUE(watcher->waitFor(topic(QStringLiteral("Y0")), "0"));
    // The older connection's inputs change before the newer connects, so the X3 reading below can
    // only come from the newer.
    older->station.setInputs({false, true, false, false});
    auto newer = std::make_unique<StationFrom>(QStringLiteral("127.0.0.1"), port);
    newer->station.setInputs({false, false, false, true});
    // X3 at "1" matches only the newer station's inputs, showing the newer connection now
    // publishes for the key.
    ASSERT_TRUE(watcher->waitFor(topic(QStringLiteral("X3")), "1"))
        << "the newer connection's reading is published";

    // Dropping the older connection must bring no disconnected event and leave the state
    // connected.
    older.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->StationCount() == 1; }, 5000));
    QTest::qWait(200); // a few state intervals
    for (const auto& m : watcher->on(topic(QStringLiteral("event"))))
        EXPECT_FALSE(m.payload.contains("disconnected")) << m.payload.constData();
    EXPECT_TRUE(lastJson(QStringLiteral("state"))[QStringLiteral("connected")].toBool(false));

    // The set must reach the newer connection, which now answers for the key.
    watcher->publish(topic(QStringLiteral("Y2/set")), "1");
    ASSERT_TRUE(watcher->waitFor(topic(QStringLiteral("Y2/result")), "{\"ok\":true,\"value\":1}"));
    EXPECT_TRUE(newer->station.output(2));

    // Dropping the last connection under the key publishes the disconnected event and a state with
    // connected false.
    newer.reset();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return lastJson(QStringLiteral("event"))[QStringLiteral("event")].toString() ==
                   QStringLiteral("disconnected");
        },
        5000));
    EXPECT_FALSE(lastJson(QStringLiteral("state"))[QStringLiteral("connected")].toBool(true));
}
