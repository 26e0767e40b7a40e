// The stations window and the timeline on the offscreen platform: a real
// controller with simulated stations, a real history file.

#include "app/timeline/timeline_view.h"
#include "controller/station_controller.h"
#include "history/history_store.h"
#include "stations_model.h"
#include "stations_proxy.h"
#include "stations_window.h"
#include "tools/plc_sim/station_client.h"

#include <QAction>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <memory>

using history::Event;
using history::EventKind;

namespace {

// A fixed instant in milliseconds; the timeline's clock returns it, so every expected range below
// is exact.
constexpr qint64 Now = 1'700'000'000'000;
// One minute in milliseconds; spans below are multiples of it, e.g. 60 * Min for an hour.
constexpr qint64 Min = 60'000;

// Each Sim is held through a unique_ptr, so the station its client was built on never moves when
// the vector grows.
struct Sim {
    plcsim::SimulatedStation station;
    plcsim::StationClient client{station};
};

// Writes events for one station into a new history file.
QString writeHistory(const QTemporaryDir& dir, const QString& key, const QList<Event>& events) {
    const QString path = dir.filePath(QStringLiteral("history.db"));
    history::HistoryStore store;
    history::StoreOptions o;
    o.path = path;
    o.retentionDays = 0;
    EXPECT_TRUE(store.open(o));
    // Taken by value so the station key and address can be set on a copy; every event goes under
    // the same key.
    for (Event e : events) {
        e.station = key;
        e.address = QStringLiteral("127.0.0.1:40000");
        store.record(e);
    }
    // Flushed and closed before the path goes to a reader, so the events are in the file.
    store.flush();
    store.close();
    return path;
}

// Twenty-two events: a connect 23 hours before Now, twenty hourly input changes, then one failed
// command 90 minutes before Now.
QList<Event> dayOfChanges() {
    QList<Event> events;
    events.append({Now - 23 * 60 * Min, {}, {}, EventKind::Connected, {}, -1, {}});
    // The changes cycle X0..X3 and flip every four. i=0 sets X0 to 1 at 22 hours before Now, i=4
    // sets X0 to 0 at 18 hours, and i=19 sets X3 to 1 at 3 hours.
    for (int i = 0; i < 20; ++i)
        events.append({Now - (22 - i) * 60 * Min,
                       {},
                       {},
                       EventKind::InputChanged,
                       QStringLiteral("X%1").arg(i % 4),
                       (i / 4) % 2 == 0 ? 1 : 0,
                       {}});
    events.append(
        {Now - 90 * Min, {}, {}, EventKind::CommandFailed, {}, -1, QStringLiteral("InGet")});
    return events;
}

} // namespace

TEST(StationsWindow, ShowsTheStationsAndReportsTheChosenOne) {
    TStationControllerSettings s;
    // Port 0 lets the server take a free port, which the clients read back from the controller.
    s.ServerPort = 0;
    // In fleet mode the feeder ignores activity reported without a station.
    s.Fleet = true;
    TStationController controller(s);
    controller.SetDelayIndex(6);
    ASSERT_TRUE(controller.Start());
    QMainWindow main;
    // Parented to the main window, which deletes it.
    auto* window = new TStationsWindow(&controller, &main);
    main.show();

    QAction* toggle = window->toggleAction();
    EXPECT_EQ(toggle->text(), QStringLiteral("&Stanice"));
    EXPECT_TRUE(toggle->isCheckable());
    EXPECT_FALSE(window->isVisible());
    toggle->trigger();
    EXPECT_TRUE(window->isVisible());

    std::vector<std::unique_ptr<Sim>> sims;
    for (int i = 0; i < 3; ++i) {
        sims.push_back(std::make_unique<Sim>());
        sims.back()->station.setInput(i, true);
        sims.back()->client.start(QStringLiteral("127.0.0.1"),
                                  quint16(controller.Tcp()->ServerPort()));
    }
    // The last station's inputs must have been read, since the row leaves its input cells unset
    // until then.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return window->model()->rowCount() == 3 && controller.Stations().back()->InputsReadAt();
    }));
    TStationLink* second = controller.Stations().at(1);

    // A click on a header sorts by that column, a second one turns the order.
    QHeaderView* header = window->table()->horizontalHeader();
    // A point 5 pixels into the timeouts section, halfway down the header.
    const QPoint timeouts(header->sectionViewportPosition(TStationsModel::ColTimeouts) + 5,
                          header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, timeouts);
    EXPECT_EQ(window->proxy()->sortColumn(), TStationsModel::ColTimeouts);
    const Qt::SortOrder firstOrder = window->proxy()->sortOrder();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, timeouts);
    EXPECT_NE(window->proxy()->sortOrder(), firstOrder);

    // A click on its row chooses it.
    QSignalSpy selected(window, &TStationsWindow::stationSelected);
    QTableView* table = window->table();
    // The table shows the proxy's order, so the source row of the second station is mapped through
    // it before its cell is clicked.
    const QModelIndex cell = window->proxy()->mapFromSource(
        window->model()->index(window->model()->rowOf(second->Id()), 1));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(cell).center());
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.at(0).at(0).value<TStationLink*>(), second);
    EXPECT_EQ(window->selectedStation(), second);

    // A filter that hides it leaves no station chosen rather than a neighbour.
    TStationLink* first = controller.Stations().at(0);
    QTest::keyClicks(window->filterEdit(), QString::number(first->Port));
    // qWaitFor returns at once if the filter has already applied, and otherwise waits for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->proxy()->rowCount() == 1; }));
    ASSERT_EQ(selected.size(), 2);
    EXPECT_EQ(selected.at(1).at(0).value<TStationLink*>(), nullptr);
    EXPECT_EQ(window->selectedStation(), nullptr);

    // Typing its port narrows the table to it.
    window->filterEdit()->clear();
    QTest::keyClicks(window->filterEdit(), QString::number(second->Port));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return window->proxy()->rowCount() == 1 &&
               window->proxy()->index(0, 0).data(TStationsModel::IdRole).value<TStationId>() ==
                   second->Id();
    }));
    // Choosing it again by code emits once more, the third time.
    window->selectStation(second);
    ASSERT_EQ(selected.size(), 3);
    EXPECT_EQ(selected.at(2).at(0).value<TStationLink*>(), second);

    // No history kept: no timeline; with one, the station's.
    EXPECT_EQ(window->openTimeline(), nullptr);
    QTemporaryDir dir;
    // The file is written under the second station's key, which is the key the timeline opens.
    window->setHistoryPath(writeHistory(dir, second->StationKey(), dayOfChanges()));
    TTimelineView* view = window->openTimeline();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->station(), second->StationKey());
    EXPECT_EQ(window->openTimeline(), view) << "the open one is raised again";

    // It leaves: the choice is gone with it.
    sims[1]->client.stop();
    // Stopping its client makes the controller drop the link, and with it the row.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->model()->rowCount() == 2; }));
    ASSERT_EQ(selected.size(), 4);
    EXPECT_EQ(selected.at(3).at(0).value<TStationLink*>(), nullptr);

    // A station the filter hides leaves: the count follows all the same.
    const auto* count = window->findChild<QLabel*>(QStringLiteral("lblCount"));
    ASSERT_NE(count, nullptr);
    // Zero shown of two, because the filter still holds the port of the station that left; the
    // noun's form changes with the count, as the next check shows.
    EXPECT_EQ(count->text(), QStringLiteral("0 z 2 stanic"));
    sims[2]->client.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->model()->rowCount() == 1; }));
    EXPECT_EQ(count->text(), QStringLiteral("0 z 1 stanice"));

    toggle->trigger();
    EXPECT_FALSE(window->isVisible());
}

TEST(TimelineView, ReadsTheHistoryZoomsPansAndExportsTheShownRange) {
    QTemporaryDir dir;
    const QString key = QStringLiteral("3_10.0.0.5");
    const QString path = writeHistory(dir, key, dayOfChanges());
    history::HistoryReader reader(path);
    TTimelineView view(&reader);
    // A fixed clock makes every span end exactly at Now.
    view.setClock([] { return Now; });
    view.resize(800, 400);
    QSignalSpy loaded(&view, &TTimelineView::loaded);
    view.setStation(key);
    view.show();
    // The history is read asynchronously; loaded reports the end.
    ASSERT_TRUE(loaded.wait(10'000));
    ASSERT_TRUE(view.lastError().isEmpty()) << view.lastError().toStdString();
    EXPECT_EQ(view.shownFrom(), Now - 60 * Min) << "it opens on the last hour";
    EXPECT_EQ(view.shownTo(), Now);
    // Its time labels stand at round times: every 10 minutes for an hour.
    auto* timeAxis = qobject_cast<QCategoryAxis*>(
        view.findChild<QChartView*>()->chart()->axes(Qt::Horizontal).value(0));
    ASSERT_NE(timeAxis, nullptr);
    QList<qint64> labelled;
    for (const QString& label : timeAxis->categoriesLabels())
        labelled << qint64(timeAxis->endValue(label));
    EXPECT_EQ(labelled, TTimelineView::RoundTicks(Now - 60 * Min, Now));
    ASSERT_FALSE(labelled.isEmpty());
    for (qint64 t : labelled)
        EXPECT_EQ(QDateTime::fromMSecsSinceEpoch(t).time().minute() % 10, 0) << t;

    view.setSpan(TTimelineView::LastDay);
    ASSERT_TRUE(loaded.wait(10'000));
    EXPECT_EQ(view.shownFrom(), Now - 24 * 60 * Min);
    EXPECT_EQ(view.shownTo(), Now);
    // All 22 events fall within the last day.
    EXPECT_EQ(view.events().size(), 22);
    // X0 keeps a single run because no disconnect breaks it during the day.
    EXPECT_EQ(view.data().lanes[0].size(), 1);
    EXPECT_EQ(view.data().failures.size(), 1);
    // The closing end is the range end given to Build, here Now + 1.
    EXPECT_EQ(view.data().connected, (QList<timeline::Period>{{Now - 23 * 60 * Min, Now + 1}}));

    // Zooming in around a time keeps that time where it was.
    const qint64 at = Now - 12 * 60 * Min;
    // The day spans Now - 24 h to Now, and the chosen time sits halfway. A quarter of 24 hours is
    // 6 hours, so the span keeps that time halfway: 3 hours on each side.
    view.zoom(0.25, at);
    EXPECT_EQ(view.shownFrom(), at - 3 * 60 * Min);
    EXPECT_EQ(view.shownTo(), at + 3 * 60 * Min);
    // The export holds the events of the shown hours only.
    const QByteArray csv = view.shownCsv();
    // A header plus the changes 15 to 10 hours before Now; the one 9 hours before falls on the
    // range's open end.
    EXPECT_EQ(csv.count('\n'), 1 + 6) << csv.constData();
    const QString file = dir.filePath(QStringLiteral("shown.csv"));
    QSignalSpy exported(&view, &TTimelineView::exported);
    view.exportCsv(file);
    ASSERT_TRUE(exported.wait(10'000));
    EXPECT_EQ(exported.at(0).at(0).toString(), file);
    EXPECT_EQ(exported.at(0).at(1).toString(), QString()) << "written";
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), csv);

    // Panning stops at the ends of the span; zooming out at all of it.
    view.pan(48 * 60 * Min);
    EXPECT_EQ(view.shownTo(), Now);
    EXPECT_EQ(view.shownFrom(), Now - 6 * 60 * Min);
    // Zooming out 100 times stops at the whole day.
    view.zoom(100, Now);
    EXPECT_EQ(view.shownFrom(), Now - 24 * 60 * Min);

    // The mouse: the wheel zooms in, a drag to the right goes back in time.
    auto* chartView = view.findChild<QChartView*>();
    ASSERT_NE(chartView, nullptr);
    QWidget* viewport = chartView->viewport();
    const QPointF middle(viewport->width() / 2.0, viewport->height() / 2.0);
    // An angle delta of 240 is two notches of 120.
    QWheelEvent wheel(middle, viewport->mapToGlobal(middle), {}, {0, 240}, Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &wheel);
    const qint64 zoomed = view.shownTo() - view.shownFrom();
    EXPECT_LT(zoomed, 24 * 60 * Min * 7 / 10);
    const qint64 before = view.shownFrom();
    // A 100-pixel drag to the right moves the range earlier and keeps its width.
    QTest::mousePress(viewport, Qt::LeftButton, {}, middle.toPoint());
    QTest::mouseMove(viewport, middle.toPoint() + QPoint(100, 0));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, middle.toPoint() + QPoint(100, 0));
    EXPECT_LT(view.shownFrom(), before);
    EXPECT_EQ(view.shownTo() - view.shownFrom(), zoomed);
}
