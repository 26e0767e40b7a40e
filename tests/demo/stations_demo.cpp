// Twenty simulated stations played against the stations window, and a day
// of history in a timeline; writes pictures of both for a person to look at.
// Built with the tests, never installed.
//
//     xvfb-run -a -s "-screen 0 1280x1024x24" app/stations_demo OUTPUT_FOLDER

#include "controller/station_controller.h"
#include "history/history_store.h"
#include "app/stations/stations_model.h"
#include "app/stations/stations_proxy.h"
#include "app/stations/stations_window.h"
#include "app/timeline/timeline_view.h"
#include "tools/plc_sim/station_client.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QRandomGenerator>
#include <QScreen>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The client is built from the station declared before it, so the two members must stay in this
// order.
struct Sim {
    plcsim::SimulatedStation station;
    plcsim::StationClient client{station};
};

// Grabs the widget as it is drawn now and saves the picture under the folder, printing whether the
// file was written.
bool save(QWidget* w, const QString& folder, const QString& name) {
    const QString file = QDir(folder).filePath(name);
    const bool ok = w->grab().save(file);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(file));
    return ok;
}

// A day of one station: inputs that change every few minutes to hours,
// outputs switched now and then, a night-time outage, some failed commands.
void writeDay(const QString& path, const QString& key, qint64 now) {
    history::HistoryStore store;
    history::StoreOptions o;
    o.path = path;
    o.retentionDays = 0;
    // Without a store the day is not written and the timeline later has nothing to show.
    if (!store.open(o))
        return;
    // A fixed seed writes the same day on every run.
    QRandomGenerator rnd(7);
    const qint64 dayStart = now - 24 * 3600 * 1000LL;
    // The outage runs from 09:00 to 09:50, counted from the start of the day.
    const qint64 outageFrom = dayStart + 9 * 3600 * 1000LL;
    const qint64 outageTo = outageFrom + 50 * 60 * 1000LL;
    const QString address = QStringLiteral("10.20.0.7:40311");
    const auto rec = [&](qint64 t, history::EventKind kind, const QString& element = {},
                         int value = -1, const QString& detail = {}) {
        store.record({t, key, address, kind, element, value, detail});
    };
    // The visit opens an hour before the day, and each lane's first value follows ten minutes
    // later.
    rec(dayStart - 3600 * 1000LL, history::EventKind::Connected);
    std::array<int, 8> state{0, 1, 0, 0, 1, 0, 0, 0};
    for (int lane = 0; lane < 8; ++lane)
        rec(dayStart - 3000 * 1000LL,
            lane < 4 ? history::EventKind::InputChanged : history::EventKind::OutputChanged,
            timeline::LaneName(lane), state[std::size_t(lane)]);
    // Mean gaps per lane: X0 busy, X3 rare, outputs by hand.
    const qint64 meanGapMin[8] = {20, 45, 90, 240, 120, 180, 300, 600};
    for (int lane = 0; lane < 8; ++lane) {
        const auto kind =
            lane < 4 ? history::EventKind::InputChanged : history::EventKind::OutputChanged;
        auto& s = state[std::size_t(lane)];
        qint64 t = dayStart;
        bool readAgain = false;
        for (;;) {
            // rnd.bounded(n) is below n, so each gap is 3 to 2 × mean + 2 minutes: for X0, 3 to
            // 42.
            t += qint64(rnd.bounded(int(meanGapMin[lane] * 2)) + 3) * 60 * 1000;
            // The first step past the outage records the lane's current value 1.5 s after
            // reconnection, once per lane, even when that step also reaches now.
            if (!readAgain && t >= outageTo) {
                // The first reading after the connection is recorded as well.
                rec(outageTo + 1500, kind, timeline::LaneName(lane), s);
                readAgain = true;
            }
            if (t >= now)
                break;
            // A change that falls inside the outage is dropped, so the value stays as it was when
            // the connection ended.
            if (t >= outageFrom && t < outageTo)
                continue;
            s = 1 - s;
            // Output lanes get the command that caused the switch 800 ms before the change itself.
            if (lane >= 4)
                rec(t - 800, history::EventKind::OutputSwitched, timeline::LaneName(lane), 1,
                    QStringLiteral("OutSet"));
            rec(t, kind, timeline::LaneName(lane), s);
        }
    }
    // A failed read 25 s before the connection is lost.
    rec(outageFrom - 25 * 1000, history::EventKind::CommandFailed, {}, -1,
        QStringLiteral("InGet: no valid reply after 10 sends"));
    rec(outageFrom, history::EventKind::Disconnected, {}, -1, QStringLiteral("connection lost"));
    rec(outageTo, history::EventKind::Connected);
    // Extra commands at 03:12, 15:36 and 20:06; the empty element makes the last one a failed
    // command with no value.
    for (const auto& [hour, element] :
         {std::pair{3.2, "Y1"}, std::pair{15.6, "Y2"}, std::pair{20.1, ""}})
        rec(dayStart + qint64(hour * 3600 * 1000),
            element[0] ? history::EventKind::OutputSwitched : history::EventKind::CommandFailed,
            QString::fromLatin1(element), element[0] ? 0 : -1, QStringLiteral("OutSet"));
    // Flushed before closing so the reader opened later sees every row.
    store.flush();
    store.close();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();

    TStationControllerSettings s;
    s.ServerPort = 0;
    s.Fleet = true;
    s.ReplyTimeoutMs = 400; // a silent station fails within seconds
    TStationController controller(s);
    // The clients later ask the controller's server which port it took, so no port is fixed here.
    controller.SetDelayIndex(0);
    if (!controller.Start())
        return 1;

    QTemporaryDir dir;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString key = QStringLiteral("7_10.20.0.7");
    const QString path = dir.filePath(QStringLiteral("history.db"));
    writeDay(path, key, now);

    QMainWindow main;
    main.setWindowTitle(QStringLiteral("Brantle"));
    main.setCentralWidget(new QLabel(QStringLiteral("(main window)"), &main));
    main.resize(1200, 120);
    main.move(20, 20);
    auto* window = new TStationsWindow(&controller, &main);
    window->setHistoryPath(path);
    main.show();
    window->toggleAction()->trigger();
    window->resize(1200, 560);
    window->move(20, 200);

    std::vector<std::unique_ptr<Sim>> sims;
    QRandomGenerator rnd(3);
    // Station 4 is silent and station 11 sends bad checksums. Stations 1, 4, 7, 10, 13, 16 and 19
    // reply late by 40 + 30 × i ms: 70 ms for station 1, 340 ms for station 10, and 430, 520 and
    // 610 ms for 13, 16 and 19, which are past the 400 ms reply timeout.
    for (int i = 0; i < 20; ++i) {
        auto sim = std::make_unique<Sim>();
        for (int e = 0; e < 4; ++e) {
            sim->station.setInput(e, rnd.bounded(2));
            sim->station.setOutput(e, rnd.bounded(2));
        }
        if (i == 4)
            sim->station.faults().silent = true;
        if (i % 3 == 1)
            sim->station.faults().replyDelayMs = 40 + 30 * i;
        if (i == 11)
            sim->station.faults().badChecksum = true;
        sim->client.start(QStringLiteral("127.0.0.1"), quint16(controller.Tcp()->ServerPort()));
        sims.push_back(std::move(sim));
        QTest::qWait(150); // arrivals spread out like real modems
    }
    // Inputs keep changing while the window watches.
    QTimer toggler;
    // Every 300 ms one random input of one random station flips.
    QObject::connect(&toggler, &QTimer::timeout, [&] {
        sims[std::size_t(rnd.bounded(20))]->station.toggleInput(rnd.bounded(4));
    });
    toggler.start(300);
    QTest::qWait(7000);

    // Sorting by mean round trip, highest first, puts the delayed stations at the top.
    window->table()->sortByColumn(TStationsModel::ColRttMean, Qt::DescendingOrder);
    window->selectStation(controller.Stations().at(2));
    QTest::qWait(600);
    save(window, folder, QStringLiteral("stations_20.png"));
    // The whole screen is saved as well, but only when there is a primary screen.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        screen->grabWindow(0).save(QDir(folder).filePath(QStringLiteral("stations_screen.png")));

    window->filterEdit()->setText(QStringLiteral("!"));
    QTest::qWait(600);
    save(window, folder, QStringLiteral("stations_filtered.png"));

    history::HistoryReader reader(path);
    TTimelineView view(&reader);
    // The clock is pinned to the time the day was written, so the timeline ends where the history
    // ends.
    view.setClock([now] { return now; });
    view.resize(1200, 600);
    QSignalSpy loaded(&view, &TTimelineView::loaded);
    view.setStation(key);
    view.show();
    // Waits up to ten seconds for the history to load before the picture is taken.
    loaded.wait(10'000);
    QTest::qWait(500);
    save(&view, folder, QStringLiteral("timeline_day.png"));
    // now − 15 h + 20 min is the day's start plus 9 h 20 min, twenty minutes into the outage.
    view.zoom(0.15, now - 15 * 3600 * 1000LL + 20 * 60 * 1000);
    QTest::qWait(300);
    save(&view, folder, QStringLiteral("timeline_zoomed.png"));
    // Prints the first 400 characters of the shown CSV.
    std::printf("%s", view.shownCsv().left(400).constData());
    return 0;
}
