// The alarm list dock and the telling of urgent alarms, over a real alarm
// engine fed through its controller's station stream.

#include "alarm_dock.h"
#include "alarm_notifier.h"

#include "alarms/alarm_engine.h"
#include "alarms/alarm_model.h"
#include "controller/station_controller.h"
#include "registry/station_registry.h"

#include <QAction>
#include <QFile>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>
#include <memory>

using alarms::AlarmModel;
using alarms::AlarmState;

namespace {

// Three stations, each with an urgent flood alarm on X0 and a door alarm
// of priority 3 on X1.
class AlarmDockTest : public ::testing::Test {
protected:
    // Points user-scope QSettings at the temporary directory, so the notifier's stored mute choice
    // starts unset and never reaches the real settings. Then it writes a registry of three
    // stations, opens it before the engine is built from it, and drives the engine's clock from
    // the fixture. The dock is parented to a main window with a base title and is not yet visible.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QFile file(dir.filePath(QStringLiteral("stations.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray json = R"({"stations": [)";
        for (int i = 1; i <= 3; ++i)
            json += (i > 1 ? "," : "") + QByteArray(R"({"address": "10.0.0.)") +
                    QByteArray::number(i) + R"(", "name": "Station )" + QByteArray::number(i) +
                    R"(", "alarms": [{"element": "X0", "value": 1, "priority": 1, "text": "Flood"},
                                     {"element": "X1", "value": 1, "priority": 3, "text": "Door"}]})";
        file.write(json + "]}");
        file.close();
        ASSERT_TRUE(list.Open(file.fileName()));
        engine = std::make_unique<alarms::AlarmEngine>(&controller, &list);
        // The engine reads time from the fixture's now, which each read() moves forward by 1000
        // ms, so raise times are predictable and can be compared with now.
        engine->SetClock([this] { return now; });
        main.setWindowTitle(QStringLiteral("Brantle"));
        dock = new TAlarmDock(engine.get(), &main);
        dock->setUser(QStringLiteral("jana"));
        main.show();
    }

    // Station i's inputs as read ("1100": X0 and X1 on).
    void read(int i, const char* inputs) {
        // The key "1_" plus the host is the form that stateOf and rowOf look up. Only the first
        // four inputs are set, each from one character of the string, all marked fresh.
        TStationSnapshot s;
        s.id = TStationId(i);
        s.host = QStringLiteral("10.0.0.%1").arg(i);
        s.key = QStringLiteral("1_") + s.host;
        s.listed = true;
        s.changed = TStationSnapshot::Joined | TStationSnapshot::Inputs;
        for (int e = 0; e < 4; ++e) {
            s.inputs[std::size_t(e)] = inputs[e] == '1';
            s.inputQuality[std::size_t(e)] = TValueQuality::Fresh;
        }
        s.lastReplyAt = ++replies;
        // now is moved before the emit, so alarms raised by this read carry the current value of
        // now. The raised-column check in the first test relies on that, since its top row comes
        // from the last read.
        now += 1000;
        emit controller.stationChanged(s);
    }

    QString stateOf(int i, const char* element) const {
        const alarms::Alarm* a =
            engine->Find(QStringLiteral("1_10.0.0.%1").arg(i), QLatin1String(element));
        // "none" when the engine has no such alarm; otherwise the engine's own state name, such as
        // "acknowledged" or "normal", not the text the list shows.
        return a ? alarms::StateName(a->state) : QStringLiteral("none");
    }

    // The list's row of an alarm, as the view shows it.
    QModelIndex rowOf(int i, const char* element) const {
        TAlarmListProxy* proxy = dock->proxy();
        // Only top-level rows are scanned, so in a grouped flood list an alarm under a cause row
        // is not found. The invalid index is returned when nothing matches.
        for (int row = 0; row < proxy->rowCount(); ++row) {
            const QModelIndex index = proxy->index(row, 0);
            if (index.data(AlarmModel::KeyRole) == QStringLiteral("1_10.0.0.%1").arg(i) &&
                index.data(AlarmModel::ElementRole) == QLatin1String(element))
                return index;
        }
        return {};
    }

    void select(const QModelIndex& index) {
        // ClearAndSelect with Rows replaces the selection with the whole row and makes it current,
        // as a click on the row would.
        dock->tree()->selectionModel()->setCurrentIndex(
            index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

    // The engine's summary and the model's rebuild come a turn later.
    bool settled(int rows, const QString& title) {
        // Both the row count and the title must match before the wait ends. On timeout it returns
        // false, so the ASSERT stops the test.
        return QTest::qWaitFor([&] {
            return dock->proxy()->rowCount() == rows && main.windowTitle() == title;
        });
    }

    QTemporaryDir dir;
    registry::StationRegistry list;
    TStationController controller;
    std::unique_ptr<alarms::AlarmEngine> engine;
    QMainWindow main;
    TAlarmDock* dock = nullptr;
    qint64 now = 1'700'000'000'000;
    qint64 replies = 0;
};

TEST_F(AlarmDockTest, ListsRaisedAlarmsMostUrgentFirstAndCountsThemInTheTitle) {
    EXPECT_EQ(main.windowTitle(), QStringLiteral("Brantle")) << "no alarm, the title as it was";
    // The dock stays hidden while there is no alarm; the first alarm shows it.
    EXPECT_FALSE(dock->isVisible());
    // "0100" turns on only X1, the priority-3 door alarm of station 1.
    read(1, "0100");
    ASSERT_TRUE(settled(1, QStringLiteral("1 alarm — Brantle")));
    EXPECT_TRUE(dock->isVisible()) << "the first alarm shows the list";
    read(2, "1000");
    // The plural form of the count changes with the number: "1 alarm", "2 alarmy", and "5 alarmů"
    // in the next test.
    ASSERT_TRUE(settled(2, QStringLiteral("2 alarmy — Brantle")));

    // Priority 1 above priority 3, whatever came first; its station by name.
    TAlarmListProxy* proxy = dock->proxy();
    // Station 2's flood alarm is on top although it was raised after station 1's door alarm.
    EXPECT_EQ(proxy->index(0, AlarmModel::PriorityColumn).data().toInt(), 1);
    EXPECT_EQ(proxy->index(0, AlarmModel::StationColumn).data().toString(),
              QStringLiteral("Station 2"));
    EXPECT_EQ(proxy->index(0, AlarmModel::AlarmColumn).data().toString(), QStringLiteral("Flood"));
    EXPECT_EQ(proxy->index(1, AlarmModel::AlarmColumn).data().toString(), QStringLiteral("Door"));
    EXPECT_EQ(proxy->index(0, AlarmModel::StateColumn).data().toString(),
              QStringLiteral("nepotvrzený"));
    EXPECT_EQ(proxy->index(0, AlarmModel::RaisedColumn).data().toString(),
              QDateTime::fromMSecsSinceEpoch(now).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    // Before any acknowledgement the acknowledged cell has no data at all, not an empty string.
    EXPECT_FALSE(proxy->index(0, AlarmModel::AcknowledgedColumn).data().isValid());

    // Unacknowledged rows blink in their priority's colour; the priority
    // cell keeps it.
    for (const bool on : {true, false, true}) {
        // With the blink on, the alarm cell shows the priority colour; with it off, there is no
        // background. Going back to on checks that the colour returns. The priority cell keeps its
        // colour in both halves.
        proxy->setBlinkOn(on);
        for (int row = 0; row < 2; ++row) {
            const int priority = proxy->index(row, 0).data(AlarmModel::PriorityRole).toInt();
            const QVariant text = proxy->index(row, AlarmModel::AlarmColumn).data(Qt::BackgroundRole);
            EXPECT_EQ(text.isValid() ? text.value<QColor>() : QColor(),
                      on ? TAlarmListProxy::PriorityColour(priority) : QColor())
                << "row " << row << " blink " << on;
            EXPECT_EQ(proxy->index(row, AlarmModel::PriorityColumn)
                          .data(Qt::BackgroundRole)
                          .value<QColor>(),
                      TAlarmListProxy::PriorityColour(priority));
        }
    }
    // Neighbouring priorities must be distinguishable.
    EXPECT_NE(TAlarmListProxy::PriorityColour(1), TAlarmListProxy::PriorityColour(2));
    EXPECT_NE(TAlarmListProxy::PriorityColour(3), TAlarmListProxy::PriorityColour(4));
}

TEST_F(AlarmDockTest, AcknowledgingGoesToTheEngineAsTheOperator) {
    read(1, "1100");
    read(2, "1100");
    read(3, "1000");
    // Station 3 reads "1000", so it raises only the flood alarm: 2 + 2 + 1 = 5 rows.
    ASSERT_TRUE(settled(5, QStringLiteral("5 alarmů — Brantle")));
    select(rowOf(1, "X0"));

    // The button: the selected alarm, by the panel and the login name.
    dock->findChild<QPushButton*>(QStringLiteral("btnAckSelected"))->click();
    // Acknowledging is synchronous: the engine's state is checked right after the click, with no
    // wait. by records the panel together with the user set in SetUp.
    EXPECT_EQ(stateOf(1, "X0"), QStringLiteral("acknowledged"));
    EXPECT_EQ(engine->Find(QStringLiteral("1_10.0.0.1"), QStringLiteral("X0"))->by,
              QStringLiteral("panel (jana)"));
    EXPECT_EQ(stateOf(1, "X1"), QStringLiteral("unacknowledged"));
    // Rows stay at 5 while the count drops to 4: acknowledged alarms remain listed and only leave
    // the title's count.
    ASSERT_TRUE(settled(5, QStringLiteral("4 alarmy — Brantle")));
    // The row stays selected across the list's rebuild, now acknowledged
    // and no longer blinking.
    const QModelIndexList selected = dock->tree()->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].data(AlarmModel::KeyRole).toString(), QStringLiteral("1_10.0.0.1"));
    EXPECT_EQ(selected[0].data(AlarmModel::ElementRole).toString(), QStringLiteral("X0"));
    // Even in the blink's on half, the acknowledged row has no background in its alarm cell, and
    // its acknowledged cell now holds text.
    dock->proxy()->setBlinkOn(true);
    EXPECT_FALSE(selected[0].siblingAtColumn(AlarmModel::AlarmColumn).data(Qt::BackgroundRole).isValid());
    EXPECT_GT(selected[0].siblingAtColumn(AlarmModel::AcknowledgedColumn).data().toString().size(), 0);

    // The keyboard: Ctrl+K on the list acknowledges the selection.
    select(rowOf(2, "X1"));
    // The tree needs focus for the Ctrl+K shortcut to reach it.
    dock->tree()->setFocus();
    QTest::keyClick(dock->tree(), Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(stateOf(2, "X1"), QStringLiteral("acknowledged"));
    EXPECT_EQ(stateOf(2, "X0"), QStringLiteral("unacknowledged"));
    ASSERT_TRUE(settled(5, QStringLiteral("3 alarmy — Brantle")));

    // The station's button: every alarm of station 2.
    select(rowOf(2, "X0"));
    // Only 1 is counted because station 2's X1 was already acknowledged. Alarms of the other
    // stations are left alone.
    EXPECT_EQ(dock->acknowledgeStation(), 1);
    EXPECT_EQ(stateOf(2, "X0"), QStringLiteral("acknowledged"));
    EXPECT_EQ(stateOf(3, "X0"), QStringLiteral("unacknowledged"));
    ASSERT_TRUE(settled(5, QStringLiteral("2 alarmy — Brantle")));

    // Everything shown; the title is the plain one again.
    dock->findChild<QPushButton*>(QStringLiteral("btnAckAll"))->click();
    for (const auto& [station, element] : {std::pair{1, "X1"}, std::pair{3, "X0"}})
        EXPECT_EQ(stateOf(station, element), QStringLiteral("acknowledged")) << element;
    // With nothing waiting, the title is the base title again, while all five rows stay in the
    // list.
    ASSERT_TRUE(settled(5, QStringLiteral("Brantle")));
    // A second acknowledge-all finds no alarm waiting and returns 0.
    EXPECT_EQ(dock->acknowledgeAll(), 0) << "nothing left to acknowledge";
}

TEST_F(AlarmDockTest, ACauseRowOfAFloodAcknowledgesEveryAlarmBelowIt) {
    // Eleven raised within the flood window make a flood: the list groups
    // by cause. Stations come and go to raise them.
    for (int round = 0; round < 4; ++round)
        for (int i = 1; i <= 3; ++i) {
            // Switching inputs on and then off each round returns the alarms, so the next round
            // raises them again. Four rounds over three stations give 24 raises, well above the
            // eleven the flood needs.
            read(i, "1100");
            read(i, "0000");
        }
    read(1, "1100");
    read(2, "1100");
    // Grouping appears only after the model's rebuild, so this waits for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dock->model()->Grouped(); }));
    int floodRow = -1;
    for (int row = 0; row < dock->proxy()->rowCount(); ++row)
        if (dock->proxy()->index(row, AlarmModel::AlarmColumn).data().toString().startsWith(
                QStringLiteral("Flood:")))
            floodRow = row;
    ASSERT_GE(floodRow, 0);
    const QModelIndex cause = dock->proxy()->index(floodRow, 0);
    // Station 3's flood alarm returned but was never acknowledged, so it is still listed under the
    // cause next to stations 1 and 2.
    ASSERT_EQ(dock->proxy()->rowCount(cause), 3) << "stations 1 and 2 raised, 3 returned";
    select(cause);
    // Selecting the cause row acknowledges all three alarms under it, not the cause row itself.
    EXPECT_EQ(dock->acknowledgeSelected(), 3);
    for (const int i : {1, 2})
        EXPECT_EQ(stateOf(i, "X0"), QStringLiteral("acknowledged")) << i;
    // An alarm that had already returned goes straight to normal once acknowledged.
    EXPECT_EQ(stateOf(3, "X0"), QStringLiteral("normal")) << "returned, then acknowledged";
    // The door alarms sit under another cause and stay unacknowledged.
    EXPECT_EQ(stateOf(1, "X1"), QStringLiteral("unacknowledged"));
}

// --- Telling urgent alarms ------------------------------------------------------------

TEST_F(AlarmDockTest, UrgentAlarmsAreToldOnceAndBeepUnlessMuted) {
    TAlarmNotifier notifier(engine.get());
    QList<TAlarmNotifier::Message> told;
    int beeps = 0;
    // The sinks replace the desktop notification and the system beep, so the test counts both
    // without a session bus.
    notifier.setNotifySink([&told](const TAlarmNotifier::Message& m) { told << m; });
    notifier.setBeepSink([&beeps] { ++beeps; });
    // This holds only because SetUp pointed the settings at an empty temporary directory.
    ASSERT_FALSE(notifier.muted());

    struct Case {
        const char* name;
        std::vector<std::pair<int, const char*>> reads;
        int messages;
        bool critical;
        const char* summary;
    };
    // Station 1's "1100" in the last case raises a priority-3 door alarm as well, which is left
    // out: three urgent flood alarms make one telling.
    const Case cases[] = {
        {"priority 3 alone is not urgent", {{1, "0100"}}, 0, false, ""},
        {"one urgent alarm", {{2, "1000"}}, 1, true, "Alarm, priorita 1: Station 2"},
        {"acknowledged or returned is no new alarm", {{2, "0000"}}, 0, false, ""},
        {"several at once are told as one",
         {{1, "1100"}, {2, "1000"}, {3, "1000"}},
         1,
         true,
         "Vyhlášeno naléhavých alarmů: 3"},
    };
    for (const Case& c : cases) {
        told.clear();
        beeps = 0;
        for (const auto& [station, inputs] : c.reads)
            read(station, inputs);
        // flush tells at once and bypasses the MinGapMs timer. While not muted, each telling beeps
        // once, so the beeps equal the messages.
        notifier.flush();
        ASSERT_EQ(told.size(), c.messages) << c.name;
        EXPECT_EQ(beeps, c.messages) << c.name;
        if (c.messages) {
            EXPECT_EQ(told[0].critical, c.critical) << c.name;
            EXPECT_EQ(told[0].summary, QString::fromUtf8(c.summary)) << c.name;
        }
        // All inputs are turned off, and the flush after it finds nothing pending because returns
        // are not raises. Each case then starts from quiet stations.
        for (const int i : {1, 2, 3})
            read(i, "0000");
        notifier.flush();
    }

    // Muted: told, but silent; the choice is kept for the next run.
    notifier.muteAction()->setChecked(true);
    told.clear();
    beeps = 0;
    read(3, "1000");
    notifier.flush();
    // Muting keeps the notification and drops only the beep.
    EXPECT_EQ(told.size(), 1);
    EXPECT_EQ(beeps, 0);
    // A new notifier reads the stored choice in its constructor. Unchecking it stores false, which
    // a third notifier then reads.
    TAlarmNotifier next(engine.get());
    EXPECT_TRUE(next.muted());
    next.muteAction()->setChecked(false);
    EXPECT_FALSE(TAlarmNotifier(engine.get()).muted());
}

TEST(AlarmNotifierText, NamesTheFirstFewAndCountsTheRest) {
    std::vector<alarms::Alarm> raised;
    for (int i = 0; i < 5; ++i) {
        alarms::Alarm a;
        a.key = QStringLiteral("1_10.0.0.%1").arg(i);
        // Odd i get a station name; even i have none and fall back to their key, as the expected
        // lines show.
        a.station = i % 2 ? QStringLiteral("Pump %1").arg(i) : QString();
        a.priority = 2;
        a.text = QStringLiteral("Offline");
        raised.push_back(a);
    }
    const TAlarmNotifier::Message m = TAlarmNotifier::MessageFor(raised);
    EXPECT_FALSE(m.critical);
    // Priority 2 is urgent but not critical. The body names three alarms in order, then counts the
    // remaining two.
    EXPECT_EQ(m.body.split(u'\n'),
              (QStringList{QStringLiteral("1_10.0.0.0: Offline"), QStringLiteral("Pump 1: Offline"),
                           QStringLiteral("1_10.0.0.2: Offline"), QStringLiteral("a dalších 2")}));
}

} // namespace
