// The window's longest stall while a whole fleet falls silent.
//
// brantle-load plays the stations from a second process, each from a
// loopback address of its own (127.1.x.y), so that each has its own entry
// in the station list and with it an offline alarm after offline_after_s
// seconds without a valid reply. This process runs the controller in fleet
// mode (actualization every 5 s), the alarm engine, and the window's parts
// that follow them: a main window with the stations window and the alarm
// list dock shown and the urgent-alarm notifier (its beep and desktop
// notification replaced by counters). Once every station has been read,
// SIGUSR1 makes every station stop answering.
//
// The stations all connect at once, as after a cell outage. A 5 ms timer on
// the GUI thread measures the event loop: the gap between two of its ticks
// beyond its interval is time in which the window could not react.
// Reported: the longest gap and the share of gaps over 50 ms, during the
// storm of connections until every station has been read, from the silence
// until every offline alarm is raised and the window has settled (two more
// seconds), and for comparison over the same time before the silence.
//
// With "bare" as third argument the window's parts are left out (the
// controller and the engine alone), which shows how much of a stall is
// theirs. At the end, one rebuild of the alarm list with every alarm
// raised is timed on its own.
//
//   alarm_window_bench [stations=10000] [offline_after_s=20] [bare]
//   (needs a display or QT_QPA_PLATFORM=offscreen)

#include "alarms/alarm_engine.h"
#include "alarms/alarm_model.h"
#include "app/alarms/alarm_dock.h"
#include "app/alarms/alarm_notifier.h"
#include "app/stations/stations_model.h"
#include "app/stations/stations_window.h"
#include "bench_support.h"
#include "controller/station_controller.h"
#include "registry/station_registry.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <memory>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

using benchsupport::RunUntil;

QString spreadAddress(int i) {
    // As brantle-load --spread-addresses binds them.
    return QStringLiteral("127.1.%1.%2").arg(i / 250).arg(1 + i % 250);
}

// The GUI thread's event loop, probed every 5 ms.
class StallProbe : public QObject {
public:
    StallProbe() {
        m_timer.setInterval(5);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (m_last)
                m_gaps.push_back(double(now - m_last) / 1e6);
            m_last = now;
        });
        m_clock.start();
        m_timer.start();
    }
    void reset() {
        m_gaps.clear();
        m_last = 0;
    }
    void report(const char* when) const {
        if (m_gaps.empty())
            return;
        std::vector<double> sorted = m_gaps;
        std::sort(sorted.begin(), sorted.end());
        const auto over = std::count_if(sorted.begin(), sorted.end(), [](double g) { return g > 50; });
        std::printf("%s: %zu ticks, longest gap %.1f ms, 99th percentile %.1f ms, median %.1f ms, "
                    "%lld gaps over 50 ms\n",
                    when, sorted.size(), sorted.back(), sorted[sorted.size() * 99 / 100],
                    sorted[sorted.size() / 2], qlonglong(over));
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    std::vector<double> m_gaps;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const int stations = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int offlineAfterS = argc > 2 ? std::atoi(argv[2]) : 20;
    const bool bare = argc > 3 && qstrcmp(argv[3], "bare") == 0;
    benchsupport::RaiseHandleLimit();

    QTemporaryDir dir;
    QFile list(dir.filePath(QStringLiteral("stations.json")));
    if (!list.open(QIODevice::WriteOnly))
        return 1;
    list.write("{\"stations\": [");
    for (int i = 0; i < stations; ++i)
        list.write(QStringLiteral("%1{\"address\": \"%2\", \"name\": \"Station %3\", "
                                  "\"offline_after_s\": %4, \"offline_priority\": 2}")
                       .arg(i ? QStringLiteral(",") : QString(), spreadAddress(i))
                       .arg(i + 1)
                       .arg(offlineAfterS)
                       .toUtf8());
    list.write("]}");
    list.close();
    registry::StationRegistry registry;
    if (!registry.Open(list.fileName())) {
        std::fprintf(stderr, "station list not read\n");
        return 1;
    }

    TStationControllerSettings settings;
    settings.ServerPort = 0;
    settings.Fleet = true;
    TStationController controller(settings);
    controller.SetDelayIndex(1); // 5 s
    controller.SetProfileSource(
        [&registry](const QString& host, const QString& id) { return registry.Profile(host, id); });
    alarms::AlarmEngine engine(&controller, &registry);

    QMainWindow main;
    main.setWindowTitle(QStringLiteral("Brantle"));
    main.resize(300, 340);
    TStationsWindow* stationsWindow = nullptr;
    TAlarmDock* dock = nullptr;
    std::unique_ptr<TAlarmNotifier> notifier;
    int told = 0;
    if (!bare) {
        stationsWindow = new TStationsWindow(&controller, &main);
        stationsWindow->setStationList(&registry, &engine);
        dock = new TAlarmDock(&engine, &main);
        notifier = std::make_unique<TAlarmNotifier>(&engine);
        notifier->setNotifySink([&told](const TAlarmNotifier::Message&) { ++told; });
        notifier->setBeepSink([] {});
        main.show();
        stationsWindow->show();
        dock->show();
    }
    if (!controller.Start())
        return 1;

    QHash<QString, bool> read;
    QObject::connect(&controller, &TStationController::stationChanged,
                     [&read](const TStationSnapshot& s) {
                         if (s.outputsReadAt && !s.key.isEmpty())
                             read.insert(s.key, true);
                     });
    int raised = 0;
    QObject::connect(&engine, &alarms::AlarmEngine::alarmChanged, [&](const alarms::AlarmEvent& e) {
        if (e.alarm.element == QStringLiteral("offline") &&
            e.alarm.state == alarms::AlarmState::Unacknowledged)
            ++raised;
    });

    // The stations arrive as after a cell outage: every one connecting at once.
    StallProbe probe;
    QProcess load;
    if (!benchsupport::StartSpreadLoad(load, QStringLiteral(BRANTLE_LOAD),
                                       controller.Tcp()->ServerPort(), stations, true))
        return 1;
    QElapsedTimer connecting;
    connecting.start();
    if (!RunUntil([&] { return read.size() >= stations; }, 600000)) {
        std::fprintf(stderr, "only %lld of %d stations read\n", qlonglong(read.size()), stations);
        return 1;
    }
    if (bare)
        std::printf("%d stations connected and read in %.1f s; no window\n", stations,
                    double(connecting.elapsed()) / 1000);
    else
        std::printf("%d stations connected and read in %.1f s; window %dx%d, stations window "
                    "%dx%d, alarm list %dx%d\n",
                    stations, double(connecting.elapsed()) / 1000, main.width(), main.height(),
                    stationsWindow->width(), stationsWindow->height(), dock->width(),
                    dock->height());

    probe.report("storm, every station connecting at once until all are read");
    probe.reset();

    // The fleet polled as usual, for as long as the silence will take.
    RunUntil([] { return false; }, (offlineAfterS + 2) * 1000);
    probe.report("polling, before the silence");
    probe.reset();

    QElapsedTimer sinceSilence;
    sinceSilence.start();
    ::kill(pid_t(load.processId()), SIGUSR1);
    const bool all = RunUntil([&] { return raised >= stations; }, (offlineAfterS + 300) * 1000);
    const qint64 raisedAfter = sinceSilence.elapsed();
    RunUntil([] { return false; }, 2000);
    probe.report("from the silence until every alarm is raised and 2 s more");
    std::printf("offline alarms raised: %d of %d%s, the last %.2f s after the silence\n", raised,
                stations, all ? "" : " (timed out)", double(raisedAfter) / 1000);
    if (dock) {
        QElapsedTimer copy;
        copy.start();
        const std::size_t all = engine.Alarms().size();
        std::printf("the engine's sorted list of %zu alarms: %.1f ms\n", all,
                    double(copy.nsecsElapsed()) / 1e6);
        QElapsedTimer rebuild;
        rebuild.start();
        dock->model()->Refresh();
        std::printf("the model's rebuild: %.1f ms\n", double(rebuild.nsecsElapsed()) / 1e6);
        rebuild.restart();
        QCoreApplication::processEvents();
        std::printf("alarm list %s with %d top-level rows; title \"%s\"; notifications: %d; "
                    "the events that follow it: %.1f ms\n",
                    dock->model()->Grouped() ? "grouped" : "not grouped", dock->proxy()->rowCount(),
                    qPrintable(main.windowTitle()), told, double(rebuild.nsecsElapsed()) / 1e6);
    }
    load.terminate();
    load.waitForFinished(5000);
    return all ? 0 : 1;
}
