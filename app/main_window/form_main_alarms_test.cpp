// The main window with a station list and its alarms: the panel names the
// station and its elements as the list does, the alarm list counts in the
// title, the menu shows and mutes. A real station controller on loopback,
// the offscreen platform.

#include "alarms/alarm_engine.h"
#include "app/alarms/alarm_dock.h"
#include "app/alarms/alarm_notifier.h"
#include "controller/station_controller.h"
#include "controls.h"
#include "form_main.h"
#include "registry/station_registry.h"
#include "tests/support/peer_test_support.h"

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

using commtest::Peer;
using peertest::InGetRequest;
using peertest::OutGetRequest;
using peertest::Reply;

// The list names the loopback station "North", labels X0 and Y2, and has one priority-1 alarm
// "Flood" for X0 reading 1; one station answering its first actualization should raise it.
TEST(MainWindowAlarms, NamesLabelsAndTheAlarmCountFollowTheStationList) {
    QTemporaryDir dir;
    // Points user-scope QSettings at the temporary directory, so whatever the window stores stays
    // out of the real user's settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
    QFile file(dir.filePath(QStringLiteral("stations.json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"stations": [{"address": "127.0.0.1", "name": "North",
        "labels": {"X0": "Flood sensor", "Y2": "Pump"},
        "alarms": [{"element": "X0", "value": 1, "priority": 1, "text": "Flood"}]}]})");
    file.close();
    registry::StationRegistry list;
    ASSERT_TRUE(list.Open(file.fileName()));

    TfrmMainSettings settings;
    // Port 0 lets the system pick a free port; the peer asks VLumTcp1 which one it got.
    settings.ServerPort = 0;
    settings.Fleet = true;
    // The controller is made outside the window so the profile source and alarm engine can be
    // attached first; the window is reset at the end while both still exist.
    TStationController controller(TfrmMain::ControllerSettings(settings));
    controller.SetProfileSource(
        [&list](const QString& host, const QString& id) { return list.Profile(host, id); });
    alarms::AlarmEngine engine(&controller, &list);
    settings.Controller = &controller;
    auto window = std::make_unique<TfrmMain>(settings);
    window->UseStationList(&list, &engine);
    ASSERT_NE(window->AlarmDock, nullptr);
    ASSERT_NE(window->AlarmNotifier, nullptr);
    const QList<QAction*> menu = window->mnuMode->actions();
    EXPECT_TRUE(menu.contains(window->AlarmDock->toggleAction()));
    EXPECT_TRUE(menu.contains(window->AlarmNotifier->muteAction()));
    // Empty sinks keep the notifier from beeping or posting desktop notices during the run.
    window->AlarmNotifier->setBeepSink([] {});
    window->AlarmNotifier->setNotifySink([](const TAlarmNotifier::Message&) {});
    window->show();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Brantle"));

    Peer station;
    ASSERT_TRUE(station.Connect(window->VLumTcp1->ServerPort()));
    ASSERT_TRUE(peertest::WaitReceived(station, 15));
    EXPECT_EQ(station.received, InGetRequest);
    // The inputs "1000" set X0 to 1, the value the alarm waits for.
    station.Send(Reply("44", "1000"));
    ASSERT_TRUE(peertest::WaitReceived(station, 30));
    // Received is not cleared, so its first 15 bytes are still the InGet request and the OutGet
    // request follows them.
    EXPECT_EQ(station.received.mid(15), OutGetRequest);
    station.Send(Reply("44", "0000"));

    // The one active alarm puts its count before the title.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->windowTitle() == QStringLiteral("1 alarm — Brantle"); }))
        << window->windowTitle().toStdString();
    EXPECT_TRUE(window->AlarmDock->isVisible());
    EXPECT_EQ(window->edtCnctStatus2->text(), QStringLiteral("North"));
    // The panel's tips are refreshed once a second.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        // X0 reads 1 from the inputs reply and Y2 reads 0 from the outputs reply "0000".
        return window->shpX[0]->toolTip().startsWith(QStringLiteral("X0 (Flood sensor) = 1")) &&
               window->chkY[2]->toolTip().startsWith(QStringLiteral("Y2 (Pump) = 0"));
    })) << window->shpX[0]->toolTip().toStdString() << " / "
        << window->chkY[2]->toolTip().toStdString();
    EXPECT_TRUE(window->shpX[1]->toolTip().startsWith(QStringLiteral("X1 = 0")))
        << "no label, the element alone";

    // Acknowledging the single alarm returns a count of 1 and drops the count from the title.
    EXPECT_EQ(window->AlarmDock->acknowledgeAll(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->windowTitle() == QStringLiteral("Brantle"); }));
    window.reset();
}

} // namespace
