/*
 * Tests MqttBridge against a real mosquitto broker started by each test, with Watcher clients that
 * subscribe, publish and record what the broker delivers. Each test drives the bridge through the
 * calls the controller makes (stationConnected, elementsRead, commandFinished and so on) and then
 * checks, from a watcher's side, which topics carry which payloads, whether they are retained, and
 * what the bridge signals back. Several tests stop and restart the broker on the same port to
 * exercise reconnection, persistence and the bounded, non-blocking shutdown. Timing rests on
 * QTest::qWaitFor with generous limits, so a failing expectation shows up as a timeout.
 */
#include "bridge/mqtt_bridge.h"
#include "bridge/mqtt_test_broker.h"
#include "bridge/mqtt_topics.h"
#include "test_messages.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mutex>
#include <unistd.h>

using namespace bridge;
using mqtttest::Broker;
using mqtttest::findMosquitto;
using mqtttest::Watcher;

namespace {

// A plain connection to the loopback broker under the prefix the watchers subscribe to; everything
// else keeps BridgeOptions' defaults, so discovery and read-only are off.
BridgeOptions optionsFor(const Broker& broker) {
    BridgeOptions o;
    o.broker.host = QStringLiteral("127.0.0.1");
    o.broker.port = broker.port();
    o.prefix = QStringLiteral("brantle/test");
    return o;
}

// The one station key most tests use; topics are always built with stationTopic, and the wildcard
// subscriptions below (<prefix>/stations/+/...) only match if it puts the key as one level under
// "stations".
const QString Key = QStringLiteral("1_127.0.0.1");

class MqttBridgeTest : public ::testing::Test {
protected:
    // The client library is initialised before any Watcher or bridge uses it, and a missing broker
    // binary fails the test here rather than as a confusing timeout later.
    void SetUp() override {
        mosquitto_lib_init();
        ASSERT_FALSE(findMosquitto().isEmpty()) << "the mosquitto broker is not installed";
    }
    // The bridge reports refusals and broker trouble as warnings on purpose.
    testsupport::ExpectedMessage m_bridgeWarnings{QtWarningMsg,
                                                  QRegularExpression(QStringLiteral("^MQTT"))};
};

} // namespace

// Retained values go out once per change, newcomers receive them from the broker, and stop leaves
// "offline" behind.
TEST_F(MqttBridgeTest, PublishesStationStateRetainedAndOnlyOnChange) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    MqttBridge bridge;
    QString error;
    ASSERT_TRUE(bridge.start(optionsFor(broker), &error)) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 5000));

    Watcher watcher(broker.port());
    watcher.subscribe("brantle/test/#");
    // The status is retained, so the watcher sees "online" even though it subscribed after the
    // bridge had connected.
    EXPECT_TRUE(watcher.waitFor(QStringLiteral("brantle/test/status"), "online"));

    bridge.stationConnected(Key, 1, QStringLiteral("127.0.0.1:40001"));
    bridge.elementsRead(Key, QLatin1Char('X'), {1, 0, 1, 0});
    bridge.elementsRead(Key, QLatin1Char('Y'), {0, 0, 0, 1});
    bridge.stationState(Key, QJsonObject{{QStringLiteral("requests"), 2}});
    // X is {1,0,1,0}, so X2 (index 2) is 1; Y is {0,0,0,1}, so Y3 is 1.
    EXPECT_TRUE(watcher.waitFor(bridge.stationTopic(Key, QStringLiteral("X2")), "1"));
    EXPECT_TRUE(watcher.waitFor(bridge.stationTopic(Key, QStringLiteral("Y3")), "1"));
    // The state names the node that wrote it (the host, for the only node).
    EXPECT_TRUE(watcher.waitFor(bridge.stationTopic(Key, QStringLiteral("state")),
                                "{\"node\":\"" + bridge.node().toUtf8() + "\",\"requests\":2}"));
    // Events are live, not retained messages; stationConnected produces exactly one, and element
    // readings and state produce none.
    const auto events = watcher.on(bridge.stationTopic(Key, QStringLiteral("event")));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(QJsonDocument::fromJson(events[0].payload)[QStringLiteral("event")].toString(),
              QStringLiteral("connected"));

    // The same values again publish nothing; one changed input publishes one topic.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.idle(); }, 5000));
    // Taken only once the bridge is idle, so no earlier publication can still be counted after
    // this point.
    const qint64 before = bridge.publishedCount();
    // Identical to the values already published, so nothing goes out; the next reading changes
    // only element 1 (0 to 1), so exactly one topic, X1, is published.
    bridge.elementsRead(Key, QLatin1Char('X'), {1, 0, 1, 0});
    bridge.elementsRead(Key, QLatin1Char('X'), {1, 1, 1, 0});
    EXPECT_TRUE(watcher.waitFor(bridge.stationTopic(Key, QStringLiteral("X1")), "1"));
    EXPECT_EQ(bridge.publishedCount(), before + 1);

    // A newcomer gets the retained values from the broker.
    Watcher late(broker.port());
    // A second client subscribing now receives X0 only because the broker retained it; the
    // retained flag is checked next.
    late.subscribe("brantle/test/stations/+/X0");
    EXPECT_TRUE(late.waitFor(bridge.stationTopic(Key, QStringLiteral("X0")), "1"));
    EXPECT_TRUE(late.on(bridge.stationTopic(Key, QStringLiteral("X0"))).front().retained);

    // Stop hands "offline" to the client and returns; the client's own thread delivers it.
    bridge.stop();
    EXPECT_TRUE(watcher.waitFor(QStringLiteral("brantle/test/status"), "offline"));
}

// A live set command becomes switchRequested, its outcome is published on the result topic beside
// it, and anything malformed is refused without reaching the controller.
TEST_F(MqttBridgeTest, ASetTopicAsksForTheSwitchAndTheOutcomeIsPublished) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    MqttBridge bridge;
    QString error;
    ASSERT_TRUE(bridge.start(optionsFor(broker), &error));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 5000));
    // Commands are only taken for stations connected here, so the station must be announced first.
    bridge.stationConnected(Key, 1, QStringLiteral("127.0.0.1:40001"));

    Watcher client(broker.port());
    client.subscribe("brantle/test/stations/+/+/result");
    QSignalSpy requests(&bridge, &MqttBridge::switchRequested);
    QSignalSpy messages(&bridge, &MqttBridge::message);

    // Payload "1" on Y2/set asks to switch output 2 on: the signal carries the key, 2 and true.
    client.publish(bridge.stationTopic(Key, QStringLiteral("Y2/set")), "1");
    ASSERT_TRUE(requests.wait(5000));
    EXPECT_EQ(requests.at(0).at(0).toString(), Key);
    EXPECT_EQ(requests.at(0).at(1).toInt(), 2);
    EXPECT_EQ(requests.at(0).at(2).toBool(), true);
    // The result topic is written only when the controller answers; ok with value 1 appears as
    // {"ok":true,"value":1}.
    bridge.commandFinished(Key, 2, true, true, {});
    EXPECT_TRUE(client.waitFor(bridge.stationTopic(Key, QStringLiteral("Y2/result")),
                               "{\"ok\":true,\"value\":1}"));

    // Malformed commands and commands for unknown stations are refused with
    // a message and a result, and switch nothing.
    client.clear();
    // Earlier signals (connection lines) are in the spy already, so only the growth from here is
    // counted.
    const int messagesBefore = int(messages.size());
    // The reasons are matched inside JSON payloads, where quotation marks appear escaped, hence
    // the backslashes. An empty payload is refused like "2"; the 10 KiB payload is refused naming
    // its size; the last topic names a station that was never connected.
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
    // Each refusal emits one operator message, so four commands mean at least four more lines.
    ASSERT_TRUE(QTest::qWaitFor([&] { return messages.size() >= messagesBefore + 4; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Three results for Key's Y1 and one for the unknown station, whose refusal is still
            // published beside its set topic.
            return client.on(bridge.stationTopic(Key, QStringLiteral("Y1/result"))).size() == 3 &&
                   client.on(bridge.stationTopic(QStringLiteral("1_10.9.9.9"),
                                                 QStringLiteral("Y1/result")))
                           .size() == 1;
        },
        5000));
    // results[i] is compared with junk[i], which relies on the refusals arriving in the order the
    // commands were sent.
    auto results = client.on(bridge.stationTopic(Key, QStringLiteral("Y1/result")));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(results[i].payload.contains("\"ok\":false")) << results[i].payload.constData();
        EXPECT_TRUE(results[i].payload.contains(junk[i].reason)) << results[i].payload.constData();
    }
    // Only the Y2 command from the start of the test reached the controller.
    EXPECT_EQ(requests.size(), 1) << "no refused command reached the controller";

    // Set topics of elements that cannot be switched get their refusal
    // beside them too.
    for (const char* element : {"Y7", "X0"}) {
        // Y7 lies outside the four outputs and X0 is an input, so both are refused as not
        // switchable.
        const QString leaf = QLatin1String(element);
        client.publish(bridge.stationTopic(Key, leaf + QStringLiteral("/set")), "1");
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return !client.on(bridge.stationTopic(Key, leaf + QStringLiteral("/result")))
                            .empty();
            },
            5000))
            << element;
        const QByteArray result =
            client.on(bridge.stationTopic(Key, leaf + QStringLiteral("/result"))).front().payload;
        EXPECT_TRUE(result.contains("\"ok\":false")) << result.constData();
        EXPECT_TRUE(result.contains("is not a switchable output")) << result.constData();
    }
    EXPECT_EQ(requests.size(), 1);
}

// A retained set command is refused, and a broker that keeps it across a restart does not get it
// carried out when it hands it over again.
TEST_F(MqttBridgeTest, ARetainedCommandIsRefusedAndNotCarriedOutAgainAfterABrokerRestart) {
    Broker broker;
    // A persistent broker keeps retained messages through its restart, which is what makes the
    // retained command come back.
    broker.setPersistent(true);
    ASSERT_TRUE(broker.start());
    MqttBridge bridge;
    QString error;
    ASSERT_TRUE(bridge.start(optionsFor(broker), &error));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 5000));
    bridge.stationConnected(Key, 1, QStringLiteral("127.0.0.1:40001"));
    QSignalSpy requests(&bridge, &MqttBridge::switchRequested);
    const QString set = bridge.stationTopic(Key, QStringLiteral("Y0/set"));
    const QString result = bridge.stationTopic(Key, QStringLiteral("Y0/result"));
    // True once the newest result for Y0 mentions "retained", that is, the refusal of a retained
    // command; back() is the latest message seen.
    const auto refusedAsRetained = [&](Watcher& w) {
        return QTest::qWaitFor(
            [&] {
                const auto found = w.on(result);
                return !found.empty() && found.back().payload.contains("retained");
            },
            5000);
    };
    {
        Watcher client(broker.port());
        client.subscribe("brantle/test/stations/+/+/result");
        // The third argument publishes the command retained, so the broker keeps it after this
        // client goes away at the end of the block.
        client.publish(set, "1", true);
        ASSERT_TRUE(refusedAsRetained(client));
        EXPECT_EQ(requests.size(), 0);
    }

    // The broker keeps the command through its restart and hands it over
    // again with the new subscription: still refused, nothing switched.
    broker.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bridge.isConnected(); }, 5000));
    ASSERT_TRUE(broker.start()) << "same port, same persistence";
    Watcher client(broker.port());
    client.subscribe("brantle/test/stations/+/+/result");
    // A longer limit because reconnection attempts back off.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 15000));
    // The bridge subscribes again on the new connection, the broker delivers the kept command with
    // the retained flag, and the bridge refuses it once more.
    ASSERT_TRUE(refusedAsRetained(client)) << "the retained command came again";
    EXPECT_EQ(requests.size(), 0);

    // The same command sent live is carried out, showing that only the retained delivery was
    // refused.
    client.publish(set, "1");
    ASSERT_TRUE(requests.wait(5000)) << "a live command is carried out";
}

// Start, restart, stop, start again and destruction all return promptly while the client's thread
// is stuck connecting to a listener that never answers.
TEST_F(MqttBridgeTest, StoppingRestartingAndDestroyingNeverWaitForAConnectionThatHangs) {
    mqtttest::HangingListener hanging;
    ASSERT_TRUE(hanging.hangs());
    // The ticker runs on this thread's event loop, so ticks advancing proves this thread is not
    // blocked.
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    BridgeOptions options;
    options.broker.host = QStringLiteral("127.0.0.1");
    options.broker.port = hanging.port();
    options.prefix = QStringLiteral("brantle/test");
    auto bridge = std::make_unique<MqttBridge>();
    QString error;
    const struct {
        const char* what;
        std::function<void()> act;
    } steps[] = {
        {"start", [&] { EXPECT_TRUE(bridge->start(options, &error)); }},
        {"restart", [&] { EXPECT_TRUE(bridge->start(options, &error)); }},
        {"stop", [&] { bridge->stop(); }},
        {"start after a stop", [&] { EXPECT_TRUE(bridge->start(options, &error)); }},
        {"destroy", [&] { bridge.reset(); }},
    };
    // Before each step about five ticks (roughly 50 ms) pass, which gives the client's thread time
    // to sit in its attempt; the step itself must then take under 250 ms. "restart" calls start on
    // a bridge that is already running, and "destroy" runs the destructor through reset.
    for (const auto& step : steps) {
        // Meanwhile the client's thread sits in its connection attempt, and
        // the calling thread goes on with its own work.
        const int before = ticks;
        ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= before + 5; }, 2000)) << step.what;
        QElapsedTimer elapsed;
        elapsed.start();
        step.act();
        EXPECT_LT(elapsed.elapsed(), 250) << step.what;
    }
}

// With readOnly set, even a valid live command for a connected station is refused with a result
// and no switchRequested.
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

// Changes made while the broker is down are kept as the newest value per topic and published after
// reconnection, without being handed to the client library meanwhile.
TEST_F(MqttBridgeTest, ReconnectsAfterTheBrokerRestartsAndPublishesTheNewestState) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    MqttBridge bridge;
    QString error;
    ASSERT_TRUE(bridge.start(optionsFor(broker), &error));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 5000));
    bridge.stationConnected(Key, 1, QStringLiteral("127.0.0.1:40001"));
    bridge.elementsRead(Key, QLatin1Char('X'), {0, 0, 0, 0});
    // Idle here means the initial all-zero X values were published and acknowledged before the
    // broker goes away.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.idle(); }, 5000));

    broker.stop();
    // The readings below must be made while the bridge knows it is offline.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bridge.isConnected(); }, 5000));
    // Changes while the broker is away: only the newest value is kept.
    for (int i = 0; i < 1000; ++i)
        bridge.elementsRead(Key, QLatin1Char('X'), {i & 1, 1, 0, 0});
    // The loop's last pass, i = 999, reads {1,1,0,0}; only these newest values are kept, and none
    // of the thousand changes reached the client library.
    EXPECT_EQ(bridge.outstandingCount(), 0)
        << "nothing is handed to the client library while offline";

    // Same port, so the bridge's retries find it; this broker is not persistent, so what the
    // watcher sees next must come from the bridge republishing.
    ASSERT_TRUE(broker.start()) << "same port again";
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 15000))
        << "reconnected with backoff";
    Watcher watcher(broker.port());
    watcher.subscribe("brantle/test/#");
    // X0 and X1 carry the values of the last reading, not the all-zero state from before the
    // outage.
    EXPECT_TRUE(watcher.waitFor(bridge.stationTopic(Key, QStringLiteral("X0")), "1"));
    EXPECT_TRUE(watcher.waitFor(bridge.stationTopic(Key, QStringLiteral("X1")), "1"));
    EXPECT_TRUE(watcher.waitFor(QStringLiteral("brantle/test/status"), "online"));
}

namespace {

// Runs the openssl tool and reports success only for a normal exit with code 0 within 20 s; a tool
// that cannot be started or does not finish in time counts as failure.
bool openssl(const QStringList& arguments) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), arguments);
    return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A certificate authority, a broker certificate it signs for the host name
// "otherhost" only, and an authority that signed nothing of the broker's.
bool makeCertificates(const QTemporaryDir& dir) {
    // Every file goes into the temporary directory, which removes them when it goes out of scope.
    const auto at = [&](const char* name) { return dir.filePath(QLatin1String(name)); };
    // Each key is a new unencrypted (-nodes) elliptic-curve key on prime256v1.
    const QStringList key{QStringLiteral("-newkey"), QStringLiteral("ec"),
                          QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    QFile ext(at("ext"));
    if (!ext.open(QIODevice::WriteOnly) || ext.write("subjectAltName=DNS:otherhost\n") < 0)
        return false;
    ext.close();
    // Four steps joined by &&, so the first failure stops the rest: a self-signed authority, the
    // broker's key and request, the authority signing that request with the extension, and an
    // unrelated self-signed authority; the certificates are valid for two days.
    return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + key +
                   QStringList{QStringLiteral("-keyout"), at("ca.key"), QStringLiteral("-out"),
                               at("ca.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=Test authority")}) &&
           openssl(QStringList{QStringLiteral("req")} + key +
                   QStringList{QStringLiteral("-keyout"), at("broker.key"), QStringLiteral("-out"),
                               at("broker.csr"), QStringLiteral("-subj"),
                               QStringLiteral("/CN=otherhost")}) &&
           openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    at("broker.csr"), QStringLiteral("-CA"), at("ca.crt"), QStringLiteral("-CAkey"),
                    at("ca.key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                    at("broker.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-extfile"), at("ext")}) &&
           openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + key +
                   QStringList{QStringLiteral("-keyout"), at("other.key"), QStringLiteral("-out"),
                               at("other.crt"), QStringLiteral("-days"), QStringLiteral("2"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=Other authority")});
}

} // namespace

// Each way a connection can fail is reported once, with a reason naming the cause, and never
// showing the password.
TEST_F(MqttBridgeTest, AConnectionThatFailsIsExplainedOncePerReason) {
    QTemporaryDir dir;
    ASSERT_TRUE(makeCertificates(dir)) << "openssl makes the test certificates";
    // A password file holding one user, "plant" with password "right"; -c creates the file and -b
    // takes the password from the command line.
    const QString passwords = dir.filePath(QStringLiteral("passwords"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("mosquitto_passwd"),
                                {QStringLiteral("-c"), QStringLiteral("-b"), passwords,
                                 QStringLiteral("plant"), QStringLiteral("right")}),
              0);
    // A second listener on a free port speaks TLS, while the broker's own port stays plain and
    // needs a password too.
    const int tlsPort = testsupport::FreePort();
    Broker broker("allow_anonymous false\npassword_file " + passwords.toUtf8() + "\nlistener " +
                  QByteArray::number(tlsPort) + " 127.0.0.1\ncafile " +
                  dir.filePath(QStringLiteral("ca.crt")).toUtf8() + "\ncertfile " +
                  dir.filePath(QStringLiteral("broker.crt")).toUtf8() + "\nkeyfile " +
                  dir.filePath(QStringLiteral("broker.key")).toUtf8() + "\n");
    ASSERT_TRUE(broker.start());
    // Takes connections and closes them at once, counting the attempts.
    QTcpServer closer;
    ASSERT_TRUE(closer.listen(QHostAddress::LocalHost, 0));
    int attempts = 0;
    QObject::connect(&closer, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = closer.nextPendingConnection()) {
            ++attempts;
            s->close();
            s->deleteLater();
        }
    });

    // Each case changes one setting from a working one. Two cases end with the connection closed
    // before an answer; against the TLS port the reason adds a hint about TLS, which the bare
    // closer case does not require.
    const struct {
        const char* what;
        int port;
        bool tls;
        const char* caFile;
        const char* password;
        const char* reason;
    } cases[] = {
        {"nothing listening", testsupport::FreePort(), false, nullptr, nullptr,
         "cannot be reached: connection refused"},
        {"wrong password", broker.port(), false, nullptr, "wrong-secret",
         "refused the connection: not authorised"},
        {"TLS to a plain port", broker.port(), true, "ca.crt", nullptr, "not TLS"},
        {"unknown authority", tlsPort, true, "other.crt", nullptr, "certificate verify failed"},
        {"certificate for another host", tlsPort, true, "ca.crt", nullptr, "host name mismatch"},
        {"plain to a TLS port", tlsPort, false, nullptr, nullptr,
         "the broker closed the connection before it answered (a TLS port?"},
        {"closed at once", closer.serverPort(), false, nullptr, nullptr,
         "the broker closed the connection before it answered"},
    };
    // All bridges run at the same time, and each has its own spy on its operator messages.
    std::vector<std::unique_ptr<MqttBridge>> bridges;
    std::vector<std::unique_ptr<QSignalSpy>> lines;
    for (const auto& c : cases) {
        BridgeOptions options = optionsFor(broker);
        options.broker.port = c.port;
        options.broker.tls = c.tls;
        if (c.caFile)
            options.broker.caFile = dir.filePath(QLatin1String(c.caFile));
        // Every case uses the right user; only the wrong-password case changes the password.
        options.broker.username = QStringLiteral("plant");
        options.broker.password = QLatin1String(c.password ? c.password : "right");
        bridges.push_back(std::make_unique<MqttBridge>());
        lines.push_back(std::make_unique<QSignalSpy>(bridges.back().get(), &MqttBridge::message));
        QString error;
        // Start succeeds even when the broker cannot work out: such failures only show up later
        // through message.
        ASSERT_TRUE(bridges.back()->start(options, &error)) << c.what << error.toStdString();
    }
    // Counts the lines of bridge i that contain text.
    const auto saying = [&](std::size_t i, const char* text) {
        int n = 0;
        for (const auto& m : *lines[i])
            n += m.at(0).toString().contains(QLatin1String(text)) ? 1 : 0;
        return n;
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return saying(i, cases[i].reason) > 0; }, 5000))
            << cases[i].what << ": "
            << (lines[i]->isEmpty() ? std::string()
                                    : lines[i]->back().at(0).toString().toStdString());
        EXPECT_FALSE(bridges[i]->isConnected()) << cases[i].what;
        // The wrong password "wrong-secret" contains "secret", so this catches it being echoed in
        // any line.
        for (const auto& m : *lines[i])
            EXPECT_FALSE(m.at(0).toString().contains(QStringLiteral("secret")))
                << "the password is never shown";
    }
    // Attempts go on, but the same reason is not said again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return attempts >= 2; }, 5000));
    // A short pause lets a repeated message arrive if one were going to.
    QTest::qWait(50);
    // The last case is the closer: it was attempted at least twice but explained only once.
    EXPECT_EQ(saying(std::size(cases) - 1, "closed the connection"), 1);

    // The same broker with the right password does connect, so the failures above come from the
    // settings alone.
    MqttBridge good;
    BridgeOptions options = optionsFor(broker);
    options.broker.username = QStringLiteral("plant");
    options.broker.password = QStringLiteral("right");
    QString error;
    ASSERT_TRUE(good.start(options, &error));
    EXPECT_TRUE(QTest::qWaitFor([&] { return good.isConnected(); }, 5000));
}

namespace {

// The discovery configurations a watcher has seen and the broker still keeps
// (the newest payload of each is not empty), by topic.
QHash<QString, QJsonObject> configsSeen(Watcher& watcher) {
    // Keeps one entry per topic ending in /config, from the newest payload the watcher saw; an
    // empty newest payload means the configuration was removed and is left out.
    QHash<QString, QJsonObject> out;
    const auto latest = watcher.latest();
    for (auto it = latest.cbegin(); it != latest.cend(); ++it)
        if (it.key().endsWith(QStringLiteral("/config")) && !it.value().isEmpty())
            out.insert(it.key(), QJsonDocument::fromJson(it.value()).object());
    return out;
}

} // namespace

// Discovery publishes one configuration per element, with availability tied to both the bridge and
// the station, and removes them once the station stays away longer than discoveryForgetMs.
TEST_F(MqttBridgeTest, DiscoveryDescribesAStationAndForgetsItWhenItStaysAway) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    Watcher watcher(broker.port());
    watcher.subscribe("ha/#");
    watcher.subscribe("brantle/test/#");
    MqttBridge bridge;
    auto options = optionsFor(broker);
    options.discovery = true;
    // The trailing slash is given on purpose; the checks below expect topics like "ha/switch/...",
    // with no doubled separator.
    options.discoveryPrefix = QStringLiteral("ha/");
    // Short enough for the removal to happen within the test.
    options.discoveryForgetMs = 300;
    QString error;
    ASSERT_TRUE(bridge.start(options, &error));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 5000));
    bridge.stationConnected(Key, 1, QStringLiteral("127.0.0.1:40001"));
    // Eight configurations per station: the test below finds four switches, so the other four are
    // binary sensors.
    ASSERT_TRUE(QTest::qWaitFor([&] { return configsSeen(watcher).size() == 8; }, 5000));
    const QString availability = bridge.stationTopic(Key, QStringLiteral("availability"));
    int switches = 0;
    const auto configs = configsSeen(watcher);
    for (auto it = configs.cbegin(); it != configs.cend(); ++it) {
        const QJsonObject& config = it.value();
        EXPECT_TRUE(it.key().startsWith(QStringLiteral("ha/switch/")) ||
                    it.key().startsWith(QStringLiteral("ha/binary_sensor/")))
            << it.key().toStdString();
        EXPECT_TRUE(config[QStringLiteral("state_topic")].toString().startsWith(
            bridge.stationTopic(Key, {})));
        const QJsonObject origin = config[QStringLiteral("origin")].toObject();
        EXPECT_EQ(origin[QStringLiteral("name")].toString(), QStringLiteral("Brantle"));
        EXPECT_FALSE(origin[QStringLiteral("sw_version")].toString().isEmpty());
        QStringList availableWhen;
        for (const QJsonValue& a : config[QStringLiteral("availability")].toArray())
            availableWhen << a[QStringLiteral("topic")].toString();
        // Both the bridge's status and the station's availability are listed, and mode "all" makes
        // the entity available only while both say "online".
        EXPECT_EQ(availableWhen,
                  (QStringList{QStringLiteral("brantle/test/status"), availability}));
        EXPECT_EQ(config[QStringLiteral("availability_mode")].toString(), QStringLiteral("all"));
        if (it.key().startsWith(QStringLiteral("ha/switch/"))) {
            ++switches;
            // Only switches take commands, and their command topic is a set topic.
            EXPECT_TRUE(config[QStringLiteral("command_topic")].toString().endsWith(
                QStringLiteral("/set")));
        }
    }
    EXPECT_EQ(switches, 4);
    EXPECT_TRUE(watcher.waitFor(availability, "online"));

    // The home-automation system announces itself: it gets everything again.
    watcher.clear();
    // The watcher's record is cleared first, so reaching eight configurations again shows they
    // were sent anew in answer to the announcement.
    watcher.publish(QStringLiteral("ha/status"), "online");
    EXPECT_TRUE(QTest::qWaitFor([&] { return configsSeen(watcher).size() == 8; }, 5000));

    // The station leaves: unavailable at once, and forgotten when it stays away.
    bridge.stationDisconnected(Key);
    // Disconnection marks the station unavailable at once, while its configurations stay until the
    // forget time passes.
    EXPECT_TRUE(watcher.waitFor(availability, "offline"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return configsSeen(watcher).isEmpty(); }, 5000));
    // A newcomer receives nothing under the discovery prefix, so the removals cleared the retained
    // configurations on the broker.
    Watcher late(broker.port());
    late.subscribe("ha/#");
    EXPECT_TRUE(late.messages().empty()) << "the broker keeps no configuration of it";
}

// The station list's name and labels name the device and its elements; a
// rename reaches the broker without the station reconnecting.
TEST_F(MqttBridgeTest, DiscoveryCarriesTheStationListsNamesAndLabels) {
    // The describer supplies the device name and element labels; changing it and calling
    // refreshDiscovery republishes the configurations.
    Broker broker;
    ASSERT_TRUE(broker.start());
    Watcher watcher(broker.port());
    watcher.subscribe("ha/#");
    MqttBridge bridge;
    auto options = optionsFor(broker);
    options.discovery = true;
    options.discoveryPrefix = QStringLiteral("ha/");
    QString name = QStringLiteral("Pump station North");
    // Captures name by reference, so changing name later changes what the describer returns; other
    // keys get an empty description.
    bridge.setDescriber([&name](const QString& key) {
        MqttBridge::StationDescription d;
        if (key == Key) {
            d.name = name;
            d.labels.insert(QStringLiteral("X0"), QStringLiteral("Door open"));
        }
        return d;
    });
    QString error;
    ASSERT_TRUE(bridge.start(options, &error));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridge.isConnected(); }, 5000));
    bridge.stationConnected(Key, 1, QStringLiteral("127.0.0.1:40001"));
    // True once all eight configurations name the device as given and each entity by its label, or
    // by its element name (the last level of its state topic) when no label exists.
    const auto named = [&](const QString& device) {
        const auto configs = configsSeen(watcher);
        if (configs.size() != 8)
            return false;
        for (const QJsonObject& c : configs) {
            const QString element = c[QStringLiteral("state_topic")].toString().section(u'/', -1);
            const QString expected = element == u"X0" ? QStringLiteral("Door open") : element;
            if (c[QStringLiteral("device")][QStringLiteral("name")].toString() != device ||
                c[QStringLiteral("name")].toString() != expected)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return named(QStringLiteral("Pump station North")); }, 5000));

    // The station stays connected; only refreshDiscovery makes the new name reach the broker.
    name = QStringLiteral("Pump station South");
    bridge.refreshDiscovery();
    EXPECT_TRUE(QTest::qWaitFor([&] { return named(QStringLiteral("Pump station South")); }, 5000));
}

// A new run finds the configurations an earlier run left on the broker and removes those that no
// longer apply: for a station that never came back, and for changed settings.
TEST_F(MqttBridgeTest, DiscoveryRemovesWhatAnEarlierRunLeftThatNoLongerApplies) {
    Broker broker;
    ASSERT_TRUE(broker.start());
    const QString Gone = QStringLiteral("2_127.0.0.2");
    const struct {
        const char* what;
        bool readOnlyBefore;
        bool readOnlyAfter;
        bool discoveryAfter;
        // With read-only on, the four outputs are described as sensors, so all eight become binary
        // sensors; turning discovery off leaves none.
        int switches; // of the station still there
        int sensors;
    } cases[] = {
        {"read-only turned on", false, true, true, 0, 8},
        {"read-only turned off", true, false, true, 4, 4},
        {"discovery turned off", false, false, false, 0, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case uses its own discovery prefix and station prefix, so what earlier cases left
        // on the broker never counts here.
        const QString discovery = QStringLiteral("ha%1").arg(++n);
        Watcher watcher(broker.port());
        watcher.subscribe((discovery + QStringLiteral("/#")).toUtf8().constData());
        auto options = optionsFor(broker);
        options.prefix = QStringLiteral("brantle/case%1").arg(n);
        options.discovery = true;
        options.discoveryPrefix = discovery;
        options.readOnly = c.readOnlyBefore;
        QString error;
        {
            // The earlier run leaves retained configurations for both stations (8 each, 16 in all)
            // when it is destroyed at the end of this block.
            MqttBridge earlier;
            ASSERT_TRUE(earlier.start(options, &error));
            ASSERT_TRUE(QTest::qWaitFor([&] { return earlier.isConnected(); }, 5000));
            earlier.stationConnected(Key, 1, QStringLiteral("127.0.0.1:40001"));
            earlier.stationConnected(Gone, 2, QStringLiteral("127.0.0.2:40001"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return configsSeen(watcher).size() == 16; }, 5000))
                << c.what;
        }
        options.readOnly = c.readOnlyAfter;
        options.discovery = c.discoveryAfter;
        // The gone station never reconnects, so its configurations found on the broker go once
        // this forget time passes.
        options.discoveryForgetMs = 300;
        MqttBridge bridge;
        ASSERT_TRUE(bridge.start(options, &error));
        // Called without waiting for the connection; the bridge keeps the state and publishes once
        // connected.
        bridge.stationConnected(Key, 1, QStringLiteral("127.0.0.1:40001"));
        // Counts configurations of one component whose state topic belongs to the station key.
        const auto count = [&](const QString& key, const char* component) {
            int found = 0;
            const auto configs = configsSeen(watcher);
            for (auto it = configs.cbegin(); it != configs.cend(); ++it)
                found += it.key().startsWith(discovery + u'/' + QLatin1String(component) + u'/') &&
                                 it.value()[QStringLiteral("state_topic")].toString().contains(
                                     QStringLiteral("/stations/") + key + u'/')
                             ? 1
                             : 0;
            return found;
        };
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return count(Key, "switch") == c.switches &&
                       count(Key, "binary_sensor") == c.sensors &&
                       count(Gone, "switch") + count(Gone, "binary_sensor") == 0;
            },
            5000))
            << c.what << ": station there " << count(Key, "switch") << " switches, "
            << count(Key, "binary_sensor") << " sensors; station gone "
            << count(Gone, "switch") + count(Gone, "binary_sensor");
    }
}
