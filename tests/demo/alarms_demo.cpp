// The alarm list with a fleet of 2,000 stations gone offline at once (a
// flood, grouped by cause) beside a few element alarms, and the stations
// window with their rows marked; writes pictures of both for a person to
// look at, and the station editor. Built with the tests, never installed.
//
//     alarms_demo OUTPUT_FOLDER [stations=2000]     (offscreen or any display)

#include "alarms/alarm_engine.h"
#include "alarms/alarm_model.h"
#include "app/alarms/alarm_dock.h"
#include "app/stations/station_editor.h"
#include "app/stations/stations_model.h"
#include "app/stations/stations_window.h"
#include "controller/station_controller.h"
#include "registry/station_registry.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <cstdio>
#include <cstdlib>

namespace {

// Grabs the widget as it is drawn now and saves the picture under the folder, printing whether the
// file was written.
bool save(QWidget* w, const QString& folder, const QString& name) {
    const QString file = QDir(folder).filePath(name);
    const bool ok = w->grab().save(file);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(file));
    return ok;
}

QString host(int i) {
    return QStringLiteral("10.%1.%2.%3").arg(20 + i / 62500).arg((i / 250) % 250).arg(1 + i % 250);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    // atoi gives 0 for text that is not a number, and then the list is written with no stations.
    const int count = argc > 2 ? std::atoi(argv[2]) : 2000;
    QDir().mkpath(folder);

    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("stations.json")));
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    // The station list is written by hand: the first entry has no leading comma, each later one
    // starts with one, and every station gets the same 60-second offline limit and the same two
    // element alarms.
    file.write("{\"stations\": [");
    for (int i = 0; i < count; ++i)
        file.write(QStringLiteral("%1{\"address\": \"%2\", \"name\": \"Pump station %3\", "
                                  "\"offline_after_s\": 60, \"alarms\": [{\"element\": \"X2\", "
                                  "\"priority\": 1, \"text\": \"Flood\"}, {\"element\": \"X0\", "
                                  "\"priority\": 3, \"text\": \"Door open\"}]}")
                       .arg(i ? QStringLiteral(",") : QString(), host(i))
                       .arg(i + 1)
                       .toUtf8());
    file.write("]}");
    file.close();
    // The registry is opened from the file just closed, so everything written above must be
    // flushed first.
    registry::StationRegistry list;
    if (!list.Open(file.fileName()))
        return 1;

    TStationController controller;
    alarms::AlarmEngine engine(&controller, &list);
    // The engine reads its time from this variable, so moving it forward ages every station at
    // once without waiting; it starts two minutes back.
    qint64 now = QDateTime::currentMSecsSinceEpoch() - 120'000;
    engine.SetClock([&now] { return now; });
    QMainWindow main;
    main.setWindowTitle(QStringLiteral("Brantle"));
    auto* stations = new TStationsWindow(&controller, &main);
    stations->setStationList(&list, &engine);
    auto* dock = new TAlarmDock(&engine, &main);
    main.resize(273, 340);
    main.show();

    // Every station reads once; a few have a flood or an open door.
    for (int i = 0; i < count; ++i) {
        TStationSnapshot s;
        s.id = TStationId(i + 1);
        s.host = host(i);
        s.address = s.host + QStringLiteral(":40000");
        s.key = QStringLiteral("1_") + s.host;
        s.number = 1;
        s.name = QStringLiteral("Pump station %1").arg(i + 1);
        s.listed = true;
        s.changed = TStationSnapshot::Joined | TStationSnapshot::Inputs;
        s.connectedSince = now;
        s.inputsReadAt = now;
        s.lastReplyAt = now;
        // X0 is set where i % 97 is 5 and X2 where i % 301 is 7; with 2,000 stations that is 21
        // open doors and 7 floods.
        s.inputs = {i % 97 == 5 ? 1 : 0, 0, i % 301 == 7 ? 1 : 0, 0};
        s.inputQuality.fill(TValueQuality::Fresh);
        emit controller.stationChanged(s);
        // Each station reads 5 ms after the previous one, so no two share a time.
        now += 5;
    }
    // A minute and more of silence from all of them.
    now += 61'000;
    // The last station read 61,005 ms before now, past its 60-second limit, so this one tick finds
    // every station silent.
    engine.Tick();
    // Lets the queued signals and repaints reach the dock and the stations window before they are
    // used.
    QTest::qWait(600);

    dock->setFloating(false);
    dock->show();
    main.resize(980, 700);
    QTreeView* tree = dock->tree();
    // The offline cause open, its first alarm selected.
    for (int row = 0; row < dock->proxy()->rowCount(); ++row) {
        const QModelIndex cause = dock->proxy()->index(row, 0);
        if (cause.siblingAtColumn(alarms::AlarmModel::AlarmColumn).data().toString().startsWith(
                QStringLiteral("Offline")))
            tree->expand(cause);
    }
    QTest::qWait(200);
    std::printf("%s; %d causes; title \"%s\"\n",
                dock->model()->Grouped() ? "grouped" : "not grouped", dock->proxy()->rowCount(),
                qPrintable(main.windowTitle()));
    // One picture with blinking rows lit and one without; the repaint makes the viewport draw the
    // new state before it is grabbed.
    dock->proxy()->setBlinkOn(true);
    save(&main, folder, QStringLiteral("alarms_%1_offline.png").arg(count));
    dock->proxy()->setBlinkOn(false);
    tree->viewport()->repaint();
    save(&main, folder, QStringLiteral("alarms_%1_offline_blink_off.png").arg(count));

    stations->setFloating(true);
    stations->show();
    stations->resize(1100, 420);
    // Pending row changes are applied so the picture shows every station's mark.
    stations->model()->flushChanges();
    QTest::qWait(300);
    save(stations, folder, QStringLiteral("alarms_stations_marked.png"));

    TStationEditor editor(&list, host(7), QString(), 1);
    editor.show();
    QTest::qWait(100);
    save(&editor, folder, QStringLiteral("station_editor.png"));
    return 0;
}
