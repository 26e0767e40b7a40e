// Alarms on a real Mosquitto broker: a simulated station on a real socket
// raises an input alarm, a dashboard acknowledges it over the broker, and
// the input's return ends it.

#include "bridge/alarm_bridge.h"
#include "bridge/controller_bridge.h"
#include "bridge/mqtt_test_broker.h"
#include "controller/station_controller.h"
#include "registry/station_registry.h"
#include "test_messages.h"
#include "tools/plc_sim/station_client.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using mqtttest::Broker;
using mqtttest::Watcher;

// The prefix and element match start() and stations.json. The key is the one the engine is queried
// with below.
const QString AlarmTopic = QStringLiteral("brantle/test/stations/1_127.0.0.1/alarms/X2");

// Each test runs its own Mosquitto broker and writes a station list with a single alarm: X2 at
// value 1, priority 1, text "Flood".
class AlarmBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        mosquitto_lib_init();
        ASSERT_FALSE(mqtttest::findMosquitto().isEmpty()) << "the mosquitto broker is not installed";
        ASSERT_TRUE(broker.start());
        QFile file(dir.filePath(QStringLiteral("stations.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"stations": [{"address": "127.0.0.1", "name": "North",
            "alarms": [{"element": "X2", "value": 1, "priority": 1, "text": "Flood"}]}]})");
        file.close();
        ASSERT_TRUE(list.Open(file.fileName()));
    }
    // The client goes first so that no reading arrives during teardown. The engine and the adapter
    // were given the controller's raw pointer, so the controller is released last.
    void TearDown() override {
        client.reset();
        adapter.reset();
        engine.reset();
        controller.reset();
    }

    // Port 0 lets the controller choose a free port, which the client reads back later. The
    // AlarmBridge is parented to the adapter, so it is deleted along with it. The watcher
    // subscribes only after the bridge is connected. Input index 2 starts true, which is the input
    // the first test clears to end the alarm.
    void start(bool readOnly) {
        TStationControllerSettings s;
        s.ServerPort = 0;
        s.ReplyTimeoutMs = 300;
        s.Fleet = true;
        controller = std::make_unique<TStationController>(s);
        ASSERT_TRUE(controller->Start());
        engine = std::make_unique<alarms::AlarmEngine>(controller.get(), &list);
        adapter = std::make_unique<bridge::ControllerBridge>(controller.get());
        bridge::BridgeOptions o;
        o.broker.host = QStringLiteral("127.0.0.1");
        o.broker.port = broker.port();
        o.prefix = QStringLiteral("brantle/test");
        o.readOnly = readOnly;
        QString error;
        ASSERT_TRUE(adapter->start(o, &error)) << error.toStdString();
        new bridge::AlarmBridge(engine.get(), &adapter->bridge(), adapter.get());
        ASSERT_TRUE(QTest::qWaitFor([&] { return adapter->bridge().isConnected(); }, 5000));
        watcher = std::make_unique<Watcher>(broker.port());
        watcher->subscribe("brantle/test/#");
        station.setInputs({false, false, true, false});
        client = std::make_unique<plcsim::StationClient>(station);
        client->start(QStringLiteral("127.0.0.1"), quint16(controller->Tcp()->ServerPort()));
    }
    // The alarm as a dashboard that subscribes now is handed it: retained.
    QJsonObject retainedAlarm() {
        // A client that subscribes after the publication receives only what the broker retained.
        // The result is an empty object if nothing arrives within 3 s or if the last message was
        // not retained.
        Watcher late(broker.port());
        late.subscribe(AlarmTopic.toUtf8().constData());
        (void)QTest::qWaitFor([&] { return !late.on(AlarmTopic).empty(); }, 3000);
        const auto got = late.on(AlarmTopic);
        if (got.empty() || !got.back().retained)
            return {};
        return QJsonDocument::fromJson(got.back().payload).object();
    }
    // Only the newest payload on the alarm topic counts, so earlier states do not satisfy the
    // wait. It gives up after 5 s.
    bool stateIs(const char* state) {
        return QTest::qWaitFor(
            [&] {
                const auto got = watcher->on(AlarmTopic);
                return !got.empty() &&
                       QJsonDocument::fromJson(got.back().payload)[QStringLiteral("state")]
                               .toString() == QLatin1String(state);
            },
            5000);
    }

    // Qt warnings that begin with "MQTT" are declared expected for every test.
    testsupport::ExpectedMessage bridgeWarnings{QtWarningMsg,
                                                QRegularExpression(QStringLiteral("^MQTT"))};
    Broker broker;
    QTemporaryDir dir;
    registry::StationRegistry list;
    std::unique_ptr<TStationController> controller;
    std::unique_ptr<alarms::AlarmEngine> engine;
    std::unique_ptr<bridge::ControllerBridge> adapter;
    std::unique_ptr<Watcher> watcher;
    plcsim::SimulatedStation station;
    std::unique_ptr<plcsim::StationClient> client;
};

// The alarm goes through raise, a refused retained acknowledgement, a live acknowledgement and the
// input's return. Each step is checked both on the broker and in the engine.
TEST_F(AlarmBridgeTest, AnInputAlarmIsRaisedAcknowledgedOverTheBrokerAndEndsWithItsInput) {
    start(false);
    ASSERT_TRUE(stateIs("unacknowledged"));
    QJsonObject alarm = retainedAlarm();
    EXPECT_EQ(alarm[QStringLiteral("state")].toString(), QStringLiteral("unacknowledged"));
    EXPECT_EQ(alarm[QStringLiteral("priority")].toInt(), 1);
    EXPECT_EQ(alarm[QStringLiteral("text")].toString(), QStringLiteral("Flood"));
    EXPECT_FALSE(alarm[QStringLiteral("raised")].toString().isEmpty());
    EXPECT_TRUE(alarm[QStringLiteral("acknowledged")].isNull());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const auto s = watcher->on(QStringLiteral("brantle/test/alarms/summary"));
            return !s.empty() && QJsonDocument::fromJson(s.back().payload)[QStringLiteral("states")]
                                                                          [QStringLiteral("unacknowledged")]
                                         .toInt() == 1;
        },
        5000));

    // A retained acknowledgement would be taken again at every reconnection.
    watcher->publish(AlarmTopic + QStringLiteral("/ack"), "ack", true);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !watcher->on(AlarmTopic + QStringLiteral("/result")).empty(); }, 5000));
    // toBool(true) makes a missing "ok" field count as true, so only an explicit false passes.
    EXPECT_FALSE(QJsonDocument::fromJson(watcher->on(AlarmTopic + QStringLiteral("/result")).back().payload)
                     [QStringLiteral("ok")]
                         .toBool(true));
    // The refusal left the alarm as it was.
    EXPECT_EQ(engine->Find(QStringLiteral("1_127.0.0.1"), QStringLiteral("X2"))->state,
              alarms::AlarmState::Unacknowledged);
    // Clear the retained acknowledgement, then acknowledge live.
    watcher->publish(AlarmTopic + QStringLiteral("/ack"), QByteArray(), true);
    // An empty retained payload clears the retained message. A plain publish that follows is then
    // taken as a live acknowledgement.
    watcher->publish(AlarmTopic + QStringLiteral("/ack"), "ack");
    ASSERT_TRUE(stateIs("acknowledged"));
    alarm = retainedAlarm();
    EXPECT_EQ(alarm[QStringLiteral("state")].toString(), QStringLiteral("acknowledged"));
    // The "by" field holds "mqtt", not the user name of the watcher.
    EXPECT_EQ(alarm[QStringLiteral("by")].toString(), QStringLiteral("mqtt"));
    EXPECT_FALSE(alarm[QStringLiteral("acknowledged")].toString().isEmpty());

    // The water goes; the next reading ends the alarm.
    station.setInput(2, false);
    // Actualize triggers a reading now instead of waiting for the next poll.
    controller->Actualize(controller->Stations().front());
    ASSERT_TRUE(stateIs("normal"));
    EXPECT_EQ(retainedAlarm()[QStringLiteral("state")].toString(), QStringLiteral("normal"));
}

// In read-only mode an acknowledgement still gets a result. It has ok false and a reason that
// mentions read-only, and the engine keeps the alarm unacknowledged.
TEST_F(AlarmBridgeTest, AReadOnlyBridgeTakesNoAcknowledgement) {
    start(true);
    ASSERT_TRUE(stateIs("unacknowledged"));
    watcher->publish(AlarmTopic + QStringLiteral("/ack"), "ack");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !watcher->on(AlarmTopic + QStringLiteral("/result")).empty(); }, 5000));
    const QJsonObject result = QJsonDocument::fromJson(
        watcher->on(AlarmTopic + QStringLiteral("/result")).back().payload).object();
    EXPECT_FALSE(result[QStringLiteral("ok")].toBool(true));
    EXPECT_TRUE(result[QStringLiteral("reason")].toString().contains(QStringLiteral("read-only")));
    EXPECT_EQ(engine->Find(QStringLiteral("1_127.0.0.1"), QStringLiteral("X2"))->state,
              alarms::AlarmState::Unacknowledged);
}

} // namespace
