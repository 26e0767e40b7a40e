// The station controller and what follows it, as both front ends build it.

#include "composition.h"
#include "controller/station_controller.h"
#include "history/history_store.h"
#include "history/recorder/station_history_recorder.h"
#include "mqtt_runner.h"
#include "pty_station.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <limits>

namespace {

class Composition : public ::testing::Test {
protected:
    // A composition around a controller in fleet mode on a port of the
    // system's choice, whose lines this fixture collects.
    std::unique_ptr<TComposition> compose(TCompositionOptions options) {
        options.Controller.ServerPort = 0;
        options.Controller.Fleet = true;
        auto composition = std::make_unique<TComposition>(std::move(options));
        QObject::connect(&composition->Controller(), &TStationController::terminalText,
                         [this](TStationLink*, const QString& text, int) { lines << text; });
        return composition;
    }

    // Options that the bridge refuses before it touches the network.
    bridge::MqttOptions refusedMqtt() const {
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
    serialtest::PtyStation far;
    far.station.setInputs({true, false, false, true});
    TCompositionOptions options;
    options.HistoryFile = dir.filePath(QStringLiteral("history.sqlite"));
    options.SerialDevice = far.pty.slavePath();
    const std::unique_ptr<TComposition> made = compose(options);
    TComposition& composition = *made;
    TStationController* controller = &composition.Controller();
    ASSERT_TRUE(composition.Start(true)) << lines.join(u'\n').toStdString();
    ASSERT_NE(composition.History(), nullptr);
    ASSERT_NE(composition.Mqtt(), nullptr);
    EXPECT_FALSE(composition.Mqtt()->Running()) << "no broker given";
    ASSERT_TRUE(controller->Start());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return lines.join(u'\n').contains(QStringLiteral("OutGet: Finished successfully")); },
        10000))
        << lines.join(u'\n').toStdString();

    int removed = 0;
    bool listened = false;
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
    QString key = QStringLiteral("1_") + far.pty.slavePath();
    key.replace(u'/', u'_');
    QString error;
    const QList<history::Event> events = history::HistoryStore::Read(
        options.HistoryFile, key, 0, std::numeric_limits<qint64>::max(), &error);
    ASSERT_FALSE(events.isEmpty()) << error.toStdString();
    EXPECT_EQ(events.back().kind, history::EventKind::Disconnected);
}

// The service ends at options that cannot work; the window says why and
// starts the rest, keeping the bridge for its settings page.
TEST_F(Composition, OptionsThatCannotWorkEndTheStartOrAreSaidAndTheRestStarts) {
    for (const bool endAtRefusal : {true, false}) {
        SCOPED_TRACE(endAtRefusal ? "service" : "window");
        lines.clear();
        int serialStarted = 0;
        int serialStopped = 0;
        TCompositionOptions options;
        options.History = false;
        options.Mqtt = refusedMqtt();
        options.SerialDevice = QStringLiteral("/dev/brantle-test-line");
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
            EXPECT_EQ(composition.Start(endAtRefusal), !endAtRefusal);
            EXPECT_EQ(lines.filter(QStringLiteral("MQTT password file")).size(), 1)
                << lines.join(u'\n').toStdString();
            EXPECT_EQ(composition.History(), nullptr);
            ASSERT_NE(composition.Mqtt(), nullptr);
            EXPECT_FALSE(composition.Mqtt()->Running());
            EXPECT_EQ(serialStarted, endAtRefusal ? 0 : 1);
        }
        EXPECT_EQ(serialStopped, serialStarted);
    }
}

} // namespace
