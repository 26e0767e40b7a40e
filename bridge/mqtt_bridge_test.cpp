#include "bridge/mqtt_bridge.h"
#include "bridge/mqtt_test_broker.h"
#include "bridge/mqtt_topics.h"
#include "test_messages.h"

#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mutex>
#include <unistd.h>

using namespace bridge;
using mqtttest::Broker;
using mqtttest::findMosquitto;
using mqtttest::Watcher;

namespace {

BridgeOptions optionsFor(const Broker& broker) {
    BridgeOptions o;
    o.broker.host = QStringLiteral("127.0.0.1");
    o.broker.port = broker.port();
    o.prefix = QStringLiteral("brantle/test");
    return o;
}

const QString Key = QStringLiteral("1_127.0.0.1");

class MqttBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        mosquitto_lib_init();
        ASSERT_FALSE(findMosquitto().isEmpty()) << "the mosquitto broker is not installed";
    }
    // The bridge reports refusals and broker trouble as warnings on purpose.
    testsupport::ExpectedMessage m_bridgeWarnings{QtWarningMsg,
                                                  QRegularExpression(QStringLiteral("^MQTT"))};
};

} // namespace

TEST_F(MqttBridgeTest, PublishesStationStateRetainedAndOnlyOnChange) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    MqttBridge bridge;
    QString error;
    ASSERT_TRUE(bridge.start(optionsFor(broker), &error)) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 5000));

    Watcher watcher(broker.port());
    watcher.subscribe("brantle/test/#");
    EXPECT_TRUE(watcher.waitFor(QStringLiteral("brantle/test/status"), "online"));

    bridge.stationConnected(Key, 1, QStringLiteral("127.0.0.1:40001"));
    bridge.elementsRead(Key, QLatin1Char('X'), {1, 0, 1, 0});
    bridge.elementsRead(Key, QLatin1Char('Y'), {0, 0, 0, 1});
    bridge.stationState(Key, QJsonObject{{QStringLiteral("requests"), 2}});
    EXPECT_TRUE(watcher.waitFor(bridge.stationTopic(Key, QStringLiteral("X2")), "1"));
    EXPECT_TRUE(watcher.waitFor(bridge.stationTopic(Key, QStringLiteral("Y3")), "1"));
    EXPECT_TRUE(
        watcher.waitFor(bridge.stationTopic(Key, QStringLiteral("state")), "{\"requests\":2}"));
    const auto events = watcher.on(bridge.stationTopic(Key, QStringLiteral("event")));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(events[0].payload)[QStringLiteral("event")].toString(),
              QStringLiteral("connected"));

    // The same values again publish nothing; one changed input publishes one topic.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.idle(); }, 5000));
    const qint64 before = bridge.publishedCount();
    bridge.elementsRead(Key, QLatin1Char('X'), {1, 0, 1, 0});
    bridge.elementsRead(Key, QLatin1Char('X'), {1, 1, 1, 0});
    EXPECT_TRUE(watcher.waitFor(bridge.stationTopic(Key, QStringLiteral("X1")), "1"));
    EXPECT_EQ(bridge.publishedCount(), before + 1);

    // A newcomer gets the retained values from the broker.
    Watcher late(broker.port());
    late.subscribe("brantle/test/stations/+/X0");
    EXPECT_TRUE(late.waitFor(bridge.stationTopic(Key, QStringLiteral("X0")), "1"));
    EXPECT_TRUE(late.on(bridge.stationTopic(Key, QStringLiteral("X0"))).front().retained);

    bridge.stop();
    EXPECT_TRUE(watcher.waitFor(QStringLiteral("brantle/test/status"), "offline"));
}

TEST_F(MqttBridgeTest, ASetTopicAsksForTheSwitchAndTheOutcomeIsPublished) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    MqttBridge bridge;
    QString error;
    ASSERT_TRUE(bridge.start(optionsFor(broker), &error));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 5000));
    bridge.stationConnected(Key, 1, QStringLiteral("127.0.0.1:40001"));

    Watcher client(broker.port());
    client.subscribe("brantle/test/stations/+/+/result");
    QSignalSpy requests(&bridge, &MqttBridge::switchRequested);
    QSignalSpy messages(&bridge, &MqttBridge::message);

    client.publish(bridge.stationTopic(Key, QStringLiteral("Y2/set")), "1");
    ASSERT_TRUE(requests.wait(5000));
    EXPECT_EQ(requests.at(0).at(0).toString(), Key);
    EXPECT_EQ(requests.at(0).at(1).toInt(), 2);
    EXPECT_EQ(requests.at(0).at(2).toBool(), true);
    bridge.commandFinished(Key, 2, true, true, {});
    EXPECT_TRUE(client.waitFor(bridge.stationTopic(Key, QStringLiteral("Y2/result")),
                               "{\"ok\":true,\"value\":1}"));

    // Malformed commands and commands for unknown stations are refused with
    // a message and a result, and switch nothing.
    client.clear();
    const int messagesBefore = int(messages.size());
    const struct {
        QString topic;
        QByteArray payload;
        const char* reason;
    } junk[] = {
        {bridge.stationTopic(Key, QStringLiteral("Y1/set")), "2", "is not \\\"1\\\" or \\\"0\\\""},
        {bridge.stationTopic(Key, QStringLiteral("Y1/set")), "", "is not \\\"1\\\" or \\\"0\\\""},
        {bridge.stationTopic(Key, QStringLiteral("Y1/set")), QByteArray(10 * 1024, 'j'),
         "(10240 bytes)"},
        {bridge.stationTopic(QStringLiteral("1_10.9.9.9"), QStringLiteral("Y1/set")), "1",
         "is not connected"},
    };
    for (const auto& j : junk)
        client.publish(j.topic, j.payload);
    ASSERT_TRUE(QTest::qWaitFor([&] { return messages.size() >= messagesBefore + 4; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return client.on(bridge.stationTopic(Key, QStringLiteral("Y1/result"))).size() == 3 &&
                   client.on(bridge.stationTopic(QStringLiteral("1_10.9.9.9"),
                                                 QStringLiteral("Y1/result")))
                           .size() == 1;
        },
        5000));
    auto results = client.on(bridge.stationTopic(Key, QStringLiteral("Y1/result")));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(results[i].payload.contains("\"ok\":false")) << results[i].payload.constData();
        EXPECT_TRUE(results[i].payload.contains(junk[i].reason)) << results[i].payload.constData();
    }
    EXPECT_EQ(requests.size(), 1) << "no refused command reached the controller";
}

TEST_F(MqttBridgeTest, ReadOnlyRefusesEverySetTopic) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    MqttBridge bridge;
    QString error;
    auto options = optionsFor(broker);
    options.readOnly = true;
    ASSERT_TRUE(bridge.start(options, &error));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 5000));
    bridge.stationConnected(Key, 1, QStringLiteral("127.0.0.1:40001"));
    Watcher client(broker.port());
    client.subscribe("brantle/test/stations/+/+/result");
    QSignalSpy requests(&bridge, &MqttBridge::switchRequested);
    client.publish(bridge.stationTopic(Key, QStringLiteral("Y0/set")), "1");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !client.on(bridge.stationTopic(Key, QStringLiteral("Y0/result"))).empty(); },
        5000));
    EXPECT_TRUE(client.on(bridge.stationTopic(Key, QStringLiteral("Y0/result")))
                    .front()
                    .payload.contains("the bridge is read-only"));
    EXPECT_EQ(requests.size(), 0);
}

TEST_F(MqttBridgeTest, ReconnectsAfterTheBrokerRestartsAndPublishesTheNewestState) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    MqttBridge bridge;
    QString error;
    ASSERT_TRUE(bridge.start(optionsFor(broker), &error));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 5000));
    bridge.stationConnected(Key, 1, QStringLiteral("127.0.0.1:40001"));
    bridge.elementsRead(Key, QLatin1Char('X'), {0, 0, 0, 0});
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.idle(); }, 5000));

    broker.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bridge.isConnected(); }, 5000));
    // Changes while the broker is away: only the newest value is kept.
    for (int i = 0; i < 1000; ++i)
        bridge.elementsRead(Key, QLatin1Char('X'), {i & 1, 1, 0, 0});
    EXPECT_EQ(bridge.outstandingCount(), 0)
        << "nothing is handed to the client library while offline";

    ASSERT_TRUE(broker.start()) << "same port again";
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 15000))
        << "reconnected with backoff";
    Watcher watcher(broker.port());
    watcher.subscribe("brantle/test/#");
    EXPECT_TRUE(watcher.waitFor(bridge.stationTopic(Key, QStringLiteral("X0")), "1"));
    EXPECT_TRUE(watcher.waitFor(bridge.stationTopic(Key, QStringLiteral("X1")), "1"));
    EXPECT_TRUE(watcher.waitFor(QStringLiteral("brantle/test/status"), "online"));
}

TEST_F(MqttBridgeTest, ABrokerThatRefusesTheCredentialsGivesAClearMessage) {
    QTemporaryDir dir;
    const QString passwords = dir.filePath(QStringLiteral("passwords"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("mosquitto_passwd"),
                                {QStringLiteral("-c"), QStringLiteral("-b"), passwords,
                                 QStringLiteral("plant"), QStringLiteral("right")}),
              0);
    Broker broker("allow_anonymous false\npassword_file " + passwords.toUtf8() + "\n");
    ASSERT_TRUE(broker.start());

    MqttBridge bridge;
    QSignalSpy messages(&bridge, &MqttBridge::message);
    auto options = optionsFor(broker);
    options.broker.username = QStringLiteral("plant");
    options.broker.password = QStringLiteral("wrong-secret");
    QString error;
    ASSERT_TRUE(bridge.start(options, &error));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& m : messages)
                if (m.at(0).toString().contains(QStringLiteral("refused the connection")))
                    return true;
            return false;
        },
        5000));
    for (const auto& m : messages)
        EXPECT_FALSE(m.at(0).toString().contains(QStringLiteral("wrong-secret")))
            << "the password is never shown";
    EXPECT_FALSE(bridge.isConnected());
    bridge.stop();

    MqttBridge good;
    options.broker.password = QStringLiteral("right");
    ASSERT_TRUE(good.start(options, &error));
    EXPECT_TRUE(QTest::qWaitFor([&] { return good.isConnected(); }, 5000));
}

TEST_F(MqttBridgeTest, ABrokerNameThatCannotBeLookedUpIsSaidInOneSentence) {
    MqttBridge bridge;
    QSignalSpy messages(&bridge, &MqttBridge::message);
    BridgeOptions options;
    options.broker.port = 1883; // no host: the lookup fails without asking a name server
    QString error;
    ASSERT_TRUE(bridge.start(options, &error)) << error.toStdString();
    QString text;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (const auto& m : messages)
                if (m.at(0).toString().contains(QStringLiteral("cannot be reached: ")))
                    text = m.at(0).toString();
            return !text.isEmpty();
        },
        5000));
    EXPECT_TRUE(text.endsWith(QStringLiteral("; retrying in 1 s"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral(".;"))) << text.toStdString();
    bridge.stop();
}

TEST_F(MqttBridgeTest, DiscoveryDescribesInputsAndSwitchableOutputs) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    MqttBridge bridge;
    auto options = optionsFor(broker);
    options.discovery = true;
    QString error;
    ASSERT_TRUE(bridge.start(options, &error));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 5000));
    Watcher watcher(broker.port());
    watcher.subscribe("homeassistant/#");
    bridge.stationConnected(Key, 1, QStringLiteral("127.0.0.1:40001"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return watcher.messages().size() == 8; }, 5000));
    int switches = 0;
    for (const auto& m : watcher.messages()) {
        const QJsonObject config = QJsonDocument::fromJson(m.payload).object();
        EXPECT_TRUE(config[QStringLiteral("state_topic")].toString().startsWith(
            bridge.stationTopic(Key, {})));
        if (m.topic.startsWith(QStringLiteral("homeassistant/switch/"))) {
            ++switches;
            EXPECT_TRUE(config[QStringLiteral("command_topic")].toString().endsWith(
                QStringLiteral("/set")));
        }
    }
    EXPECT_EQ(switches, 4);
}
