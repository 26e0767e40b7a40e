// Two nodes (two controllers with their bridges, named a and b) on one real
// broker and prefix: a station that moves from one to the other ends with
// the newer node's retained state whichever node notices the move first,
// and only the node that holds a station answers its commands.

#include "bridge/controller_bridge.h"
#include "bridge/mqtt_test_broker.h"
#include "controller/station_controller.h"
#include "test_messages.h"
#include "tools/plc_sim/station_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

using namespace bridge;
using mqtttest::Broker;
using mqtttest::Watcher;

namespace {

const QString Key = QStringLiteral("1_127.0.0.1");

struct Node {
    std::unique_ptr<TStationController> controller;
    std::unique_ptr<ControllerBridge> adapter;
    int mqttCommands = 0;

    Node(const QString& name, const QString& prefix, int brokerPort) {
        TStationControllerSettings s;
        s.ServerPort = 0;
        s.ReplyTimeoutMs = 300;
        s.Fleet = true;
        controller = std::make_unique<TStationController>(s);
        QObject::connect(controller.get(), &TStationController::commandQueued,
                         [this](TStationLink*, const TCommandRequest& r, TCommandId) {
                             if (r.origin == TCommandOrigin::Mqtt)
                                 ++mqttCommands;
                         });
        EXPECT_TRUE(controller->Start());
        adapter = std::make_unique<ControllerBridge>(controller.get());
        adapter->setStateIntervalMs(50);
        BridgeOptions o;
        o.broker.host = QStringLiteral("127.0.0.1");
        o.broker.port = brokerPort;
        o.prefix = prefix;
        o.node = name;
        QString error;
        EXPECT_TRUE(adapter->start(o, &error)) << error.toStdString();
        EXPECT_TRUE(QTest::qWaitFor([&] { return adapter->bridge().isConnected(); }, 5000));
    }
    ~Node() {
        adapter.reset();
        controller.reset();
    }
    quint16 port() const { return quint16(controller->Tcp()->ServerPort()); }
};

class SeveralNodesTest : public ::testing::Test {
protected:
    void SetUp() override {
        mosquitto_lib_init();
        ASSERT_FALSE(mqtttest::findMosquitto().isEmpty())
            << "the mosquitto broker is not installed";
        ASSERT_TRUE(broker.start());
    }

    // What a client that subscribes now is handed: the broker's retained state.
    QJsonObject retainedState(const QString& prefix) {
        Watcher late(broker.port());
        const QString topic = prefix + QStringLiteral("/stations/") + Key + QStringLiteral("/state");
        late.subscribe(topic.toUtf8().constData());
        QJsonObject kept;
        // Nothing kept yet gives an empty object.
        (void)QTest::qWaitFor(
            [&] {
                for (const auto& m : late.on(topic))
                    if (m.retained) {
                        kept = QJsonDocument::fromJson(m.payload).object();
                        return true;
                    }
                return false;
            },
            3000);
        return kept;
    }

    testsupport::ExpectedMessage bridgeWarnings{QtWarningMsg,
                                                QRegularExpression(QStringLiteral("^MQTT"))};
    Broker broker;
};

} // namespace

TEST_F(SeveralNodesTest, AStationThatMovesEndsWithTheNewerNodeWhoeverNoticesFirst) {
    struct Case {
        const char* name;
        bool oldNodeNoticesFirst; // else the station reaches b while a still holds it
    };
    const Case cases[] = {{"a notices the station leave first", true},
                          {"b gets the station first", false}};
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString prefix = QStringLiteral("brantle/nodes%1").arg(++run);
        const QString stationTopics = prefix + QStringLiteral("/stations/") + Key + u'/';
        Node a(QStringLiteral("a"), prefix, broker.port());
        Node b(QStringLiteral("b"), prefix, broker.port());
        Watcher watcher(broker.port());
        watcher.subscribe((prefix + QStringLiteral("/#")).toUtf8().constData());
        ASSERT_TRUE(watcher.waitFor(prefix + QStringLiteral("/nodes/a/status"), "online"));
        ASSERT_TRUE(watcher.waitFor(prefix + QStringLiteral("/nodes/b/status"), "online"));

        plcsim::SimulatedStation station;
        station.setInputs({true, false, false, false});
        auto viaA = std::make_unique<plcsim::StationClient>(station);
        viaA->setReconnect(false);
        viaA->start(QStringLiteral("127.0.0.1"), a.port());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return retainedState(prefix)[QStringLiteral("node")] == QStringLiteral("a"); },
            5000));

        // A command is answered once, by the node that holds the station
        // now, and carried out there.
        const auto answeredByBOnly = [&] {
            const int before = int(watcher.on(stationTopics + QStringLiteral("Y1/result")).size());
            const int aBefore = a.mqttCommands;
            const int bBefore = b.mqttCommands;
            watcher.publish(stationTopics + QStringLiteral("Y1/set"), "1");
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    return int(watcher.on(stationTopics + QStringLiteral("Y1/result")).size()) > before;
                },
                5000));
            QTest::qWait(300); // room for a second answer, which must not come
            const auto results = watcher.on(stationTopics + QStringLiteral("Y1/result"));
            EXPECT_EQ(int(results.size()), before + 1);
            EXPECT_EQ(QJsonDocument::fromJson(results.back().payload)
                          .object()[QStringLiteral("ok")]
                          .toBool(),
                      true)
                << results.back().payload.toStdString();
            EXPECT_EQ(a.mqttCommands, aBefore);
            EXPECT_EQ(b.mqttCommands, bBefore + 1);
        };

        plcsim::SimulatedStation sameStation;
        sameStation.setInputs({false, true, false, false});
        auto viaB = std::make_unique<plcsim::StationClient>(sameStation);
        viaB->setReconnect(false);
        if (c.oldNodeNoticesFirst) {
            viaA->stop();
            ASSERT_TRUE(QTest::qWaitFor([&] { return a.controller->StationCount() == 0; }, 5000));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return retainedState(prefix)[QStringLiteral("connected")].toBool(true) == false;
                },
                5000));
            viaB->start(QStringLiteral("127.0.0.1"), b.port());
        } else {
            viaB->start(QStringLiteral("127.0.0.1"), b.port());
            ASSERT_TRUE(QTest::qWaitFor([&] { return a.adapter->bridge().yielded(Key); }, 5000));
            // a still polls its old connection and would publish its state
            // every 50 ms; none of it may reach the broker now.
            QTest::qWait(500);
            EXPECT_EQ(retainedState(prefix)[QStringLiteral("node")].toString(), QStringLiteral("b"));
            answeredByBOnly();
            viaA->stop();
            ASSERT_TRUE(QTest::qWaitFor([&] { return a.controller->StationCount() == 0; }, 5000));
        }
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return retainedState(prefix)[QStringLiteral("node")] == QStringLiteral("b"); },
            5000));
        QTest::qWait(300);
        const QJsonObject state = retainedState(prefix);
        EXPECT_EQ(state[QStringLiteral("node")].toString(), QStringLiteral("b"));
        EXPECT_TRUE(state[QStringLiteral("connected")].toBool());
        EXPECT_FALSE(state[QStringLiteral("connectedSince")].toString().isEmpty());
        EXPECT_EQ(watcher.latest().value(stationTopics + QStringLiteral("availability")), "online");
        answeredByBOnly();
    }
}

// Each node has a status topic and last will of its own: one that stops
// says "offline" there, and the other stays "online".
TEST_F(SeveralNodesTest, EachNodeHasItsOwnStatus) {
    const QString prefix = QStringLiteral("brantle/status");
    auto a = std::make_unique<Node>(QStringLiteral("a"), prefix, broker.port());
    Node b(QStringLiteral("b"), prefix, broker.port());
    Watcher watcher(broker.port());
    watcher.subscribe((prefix + QStringLiteral("/#")).toUtf8().constData());
    ASSERT_TRUE(watcher.waitFor(prefix + QStringLiteral("/nodes/a/status"), "online"));
    a.reset();
    ASSERT_TRUE(watcher.waitFor(prefix + QStringLiteral("/nodes/a/status"), "offline"));
    QTest::qWait(200);
    const auto latest = watcher.latest();
    EXPECT_EQ(latest.value(prefix + QStringLiteral("/nodes/b/status")), "online");
    EXPECT_FALSE(latest.contains(prefix + QStringLiteral("/status")));
}
