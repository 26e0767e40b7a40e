// The station controller and what follows it, as both front ends build it.

#include "composition.h"
#include "alarms/alarm_engine.h"
#include "controller/station_controller.h"
#include "history/history_store.h"
#include "history/recorder/station_history_recorder.h"
#include "mqtt_runner.h"
#include "pty_station.h"
#include "tools/plc_sim/station_client.h"

#include <QFile>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <limits>

namespace {

// The fixture owns a temporary directory for history files and station lists, and gathers every
// terminal line of the controller, which failing assertions print in full.
class Composition : public ::testing::Test {
protected:
    // A composition around a controller in fleet mode on a port of the
    // system's choice, whose lines this fixture collects.
    std::unique_ptr<TComposition> compose(TCompositionOptions options) {
        // Port 0 lets the system choose a free port; the third test reads it back through
        // Tcp()->ServerPort() before its clients connect.
        options.Controller.ServerPort = 0;
        options.Controller.Fleet = true;
        auto composition = std::make_unique<TComposition>(std::move(options));
        // The connection is made before Start, so lines written while the composition starts, such
        // as the refused password file, are collected too.
        QObject::connect(&composition->Controller(), &TStationController::terminalText,
                         [this](TStationLink*, const QString& text, int) { lines << text; });
        return composition;
    }

    // Options that the bridge refuses before it touches the network.
    bridge::MqttOptions refusedMqtt() const {
        // The password file lies in the fresh temporary directory and is never written, so the
        // second test expects exactly one line about the MQTT password file.
        bridge::MqttOptions mqtt;
        mqtt.url = QStringLiteral("mqtt://127.0.0.1:1");
        mqtt.passwordFile = dir.filePath(QStringLiteral("missing-password"));
        return mqtt;
    }

    QTemporaryDir dir;
    QStringList lines;
};

// The serial line is started last and so closed first, while the history
// and the bridge still listen to the controller.
TEST_F(Composition, TheSerialLineClosesWhileTheHistoryAndTheBridgeStillListen) {
    // The station sits at the far end of a pseudo-terminal, and the composition opens the slave
    // path as its serial line.
    serialtest::PtyStation far;
    far.station.setInputs({true, false, false, true});
    TCompositionOptions options;
    options.HistoryFile = dir.filePath(QStringLiteral("history.sqlite"));
    options.SerialDevice = far.pty.slavePath();
    const std::unique_ptr<TComposition> made = compose(options);
    TComposition& composition = *made;
    TStationController* controller = &composition.Controller();
    // With no MQTT URL the runner exists but stays off, and Start still succeeds, as the next
    // assertions check.
    ASSERT_TRUE(composition.Start(true)) << lines.join(u'\n').toStdString();
    ASSERT_NE(composition.History(), nullptr);
    ASSERT_NE(composition.Mqtt(), nullptr);
    EXPECT_FALSE(composition.Mqtt()->Running()) << "no broker given";
    // A successful OutGet shows that requests and replies crossed the serial line before it is
    // closed.
    ASSERT_TRUE(controller->Start());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return lines.join(u'\n').contains(QStringLiteral("OutGet: Finished successfully")); },
        10000))
        << lines.join(u'\n').toStdString();

    int removed = 0;
    bool listened = false;
    // The probe records, at the moment the controller drops the serial station, whether the
    // history and the bridge are both still there to see it; exactly one removal is expected.
    const QMetaObject::Connection probe =
        QObject::connect(controller, &TStationController::stationRemoved, [&] {
            ++removed;
            listened = composition.History() && composition.Mqtt();
        });
    composition.Stop();
    QObject::disconnect(probe);
    EXPECT_EQ(removed, 1);
    EXPECT_TRUE(listened);
    EXPECT_EQ(composition.History(), nullptr);
    EXPECT_EQ(composition.Mqtt(), nullptr);
    // The history key is "1_" plus the slave path with every slash made an underscore, e.g.
    // /dev/pts/5 becomes 1__dev_pts_5.
    QString key = QStringLiteral("1_") + far.pty.slavePath();
    key.replace(u'/', u'_');
    QString error;
    // Reading from 0 to the largest qint64 takes every event of the key; the last must be the
    // disconnection written while Stop closed the line.
    const QList<history::Event> events = history::HistoryStore::Read(
        options.HistoryFile, key, 0, std::numeric_limits<qint64>::max(), &error);
    ASSERT_FALSE(events.isEmpty()) << error.toStdString();
    EXPECT_EQ(events.back().kind, history::EventKind::Disconnected);
}

// The service ends at options that cannot work; the window says why and
// starts the rest, keeping the bridge for its settings page.
TEST_F(Composition, OptionsThatCannotWorkEndTheStartOrAreSaidAndTheRestStarts) {
    // True runs the options as the service, which ends at the refusal; false runs them as the
    // window, which reports it and goes on.
    for (const bool endAtRefusal : {true, false}) {
        SCOPED_TRACE(endAtRefusal ? "service" : "window");
        lines.clear();
        int serialStarted = 0;
        int serialStopped = 0;
        TCompositionOptions options;
        options.History = false;
        options.Mqtt = refusedMqtt();
        options.SerialDevice = QStringLiteral("/dev/brantle-test-line");
        // The factory gives a plain QObject whose destruction is counted, and checks that it is
        // handed the device and the default speed of 19200.
        options.SerialStation = [&](const QString& device, int baud) {
            EXPECT_EQ(device, QStringLiteral("/dev/brantle-test-line"));
            EXPECT_EQ(baud, 19200);
            ++serialStarted;
            auto station = std::make_unique<QObject>();
            QObject::connect(station.get(), &QObject::destroyed, [&] { ++serialStopped; });
            return station;
        };
        {
            const std::unique_ptr<TComposition> made = compose(options);
            TComposition& composition = *made;
            // The service stops at the bridge and never reaches the serial line, so the factory
            // runs zero times there and once for the window.
            EXPECT_EQ(composition.Start(endAtRefusal), !endAtRefusal);
            EXPECT_EQ(lines.filter(QStringLiteral("MQTT password file")).size(), 1)
                << lines.join(u'\n').toStdString();
            // History is off; the MQTT runner is kept although its bridge did not start.
            EXPECT_EQ(composition.History(), nullptr);
            ASSERT_NE(composition.Mqtt(), nullptr);
            EXPECT_FALSE(composition.Mqtt()->Running());
            EXPECT_EQ(serialStarted, endAtRefusal ? 0 : 1);
        }
        // Leaving the block destroys the composition, which must destroy each serial station it
        // made: zero for the service, one for the window.
        EXPECT_EQ(serialStopped, serialStarted);
    }
}

// Two stations behind one address (a carrier's NAT) that name themselves in
// greetings are two stations: keys of their own, histories of their own, and
// the list's entry and alarm for the one it names.
TEST_F(Composition, StationsBehindOneAddressWithGreetingsKeepKeysAndHistoriesOfTheirOwn) {
    // The greeting pattern captures the identifier after ID: up to CR LF; only A17 has an entry,
    // with a name and an alarm on X0.
    QFile list(dir.filePath(QStringLiteral("stations.json")));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(R"({"greeting": "ID:(\\w+)\\r\\n", "stations": [
        {"id": "A17", "name": "Well A", "alarms": [{"element": "X0", "priority": 1, "text": "Pump fault"}]}]})");
    list.close();
    TCompositionOptions options;
    options.HistoryFile = dir.filePath(QStringLiteral("history.sqlite"));
    options.StationsFile = list.fileName();
    const std::unique_ptr<TComposition> made = compose(options);
    TComposition& composition = *made;
    ASSERT_TRUE(composition.Start(true)) << lines.join(u'\n').toStdString();
    ASSERT_NE(composition.Alarms(), nullptr);
    TStationController& controller = composition.Controller();
    ASSERT_TRUE(controller.Start());
    QHash<QString, TStationSnapshot> byKey;
    QObject::connect(&controller, &TStationController::stationChanged,
                     [&byKey](const TStationSnapshot& s) { byKey.insert(s.key, s); });
    plcsim::SimulatedStation a;
    a.setInputs({true, false, false, false});
    plcsim::SimulatedStation b;
    plcsim::StationClient clientA(a);
    plcsim::StationClient clientB(b);
    clientA.setGreeting("ID:A17\r\n");
    clientB.setGreeting("ID:B9\r\n");
    const auto port = quint16(controller.Tcp()->ServerPort());
    clientA.start(QStringLiteral("127.0.0.1"), port);
    clientB.start(QStringLiteral("127.0.0.1"), port);
    const QString keyA = QStringLiteral("id:A17");
    const QString keyB = QStringLiteral("id:B9");
    // A non-zero outputsReadAt for both keys marks that each station's first read was answered.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return byKey.value(keyA).outputsReadAt && byKey.value(keyB).outputsReadAt; }, 10000))
        << lines.join(u'\n').toStdString();
    EXPECT_EQ(byKey.value(keyA).host, byKey.value(keyB).host);
    EXPECT_EQ(byKey.value(keyA).name, QStringLiteral("Well A"));
    EXPECT_TRUE(byKey.value(keyA).registered);
    EXPECT_FALSE(byKey.value(keyB).registered);
    EXPECT_EQ(byKey.value(keyA).inputs[0], 1) << "the greeting did not spoil the first reply";
    // Zero bad frames on both keys shows that the replies of the two stations did not mix.
    EXPECT_TRUE(byKey.value(keyA).badFrames == 0 && byKey.value(keyB).badFrames == 0);
    EXPECT_FALSE(byKey.contains(QStringLiteral("1_127.0.0.1")));
    // Only A17 has an alarm on X0, and it stays unacknowledged until the request below.
    const alarms::Alarm* fault = composition.Alarms()->Find(keyA, QStringLiteral("X0"));
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->state, alarms::AlarmState::Unacknowledged);
    EXPECT_EQ(composition.Alarms()->Find(keyB, QStringLiteral("X0")), nullptr);
    alarms::AlarmRequest ack;
    ack.key = keyA;
    ack.element = QStringLiteral("X0");
    ack.origin = TCommandOrigin::Web;
    ack.user = QStringLiteral("jana");
    ASSERT_TRUE(composition.Alarms()->Request(ack).ok);
    // Two ALARM lines for A17's X0 are expected once the acknowledgement has gone through.
    EXPECT_EQ(lines.filter(QStringLiteral("ALARM id:A17 (Well A) X0")).size(), 2)
        << lines.join(u'\n').toStdString();

    clientA.stop();
    clientB.stop();
    // The history file is read only after Stop, once the composition has let go of it.
    composition.Stop();
    QString error;
    const auto read = [&](const QString& key) {
        return history::HistoryStore::Read(options.HistoryFile, key, 0,
                                           std::numeric_limits<qint64>::max(), &error);
    };
    const QList<history::Event> ofA = read(keyA);
    const QList<history::Event> ofB = read(keyB);
    ASSERT_FALSE(ofA.isEmpty()) << error.toStdString();
    ASSERT_FALSE(ofB.isEmpty()) << error.toStdString();
    EXPECT_EQ(ofA.front().kind, history::EventKind::Connected);
    EXPECT_EQ(ofB.front().kind, history::EventKind::Connected);
    // The lambda finds an event of the kind whose detail contains the text; an empty text matches
    // any detail, so the check on B rejects every alarm change.
    const auto has = [](const QList<history::Event>& events, history::EventKind kind,
                        const QString& detail) {
        return std::any_of(events.begin(), events.end(), [&](const history::Event& e) {
            return e.kind == kind && e.detail.contains(detail);
        });
    };
    EXPECT_TRUE(has(ofA, history::EventKind::AlarmChanged, QStringLiteral("unacknowledged")));
    EXPECT_TRUE(has(ofA, history::EventKind::AlarmAcknowledged, QStringLiteral("by web (jana)")));
    EXPECT_FALSE(has(ofB, history::EventKind::AlarmChanged, QString()));
    EXPECT_TRUE(read(QStringLiteral("1_127.0.0.1")).isEmpty());
}

} // namespace
