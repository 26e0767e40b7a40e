// The station history under a fleet whose inputs change at every reading,
// with the GUI thread doing what the stations window will do.
//
// brantle-load plays the stations in a second process, each from a loopback
// address of its own (so each has its own station key) and with all four
// inputs flipping after every reading, so that every actualization of every
// station stores four input changes. This process runs the controller in
// fleet mode, the history recorder with a
// HistoryStore on a temporary file, and a TStationsModel fed by the
// stations window's feeder from the station stream with a QTableView over it, under QApplication on
// the offscreen platform.
//
// Measured once all stations are connected and have been read once:
//  - at every completed round (as many OutGets as stations), the records
//    queued so far, written so far, and waiting: the waiting count must not
//    grow from round to round, or the writer falls behind;
//  - the GUI thread's longest stall: the largest gap between two shots of a
//    5 ms timer, and the longest single event delivery (socket activity,
//    timer, paint; with everything it sent on), with its QEvent type.
//
// The delay is an index into the window's choices (0 = 1 s, 1 = 5 s,
// 2 = 10 s, ...). With 10,000 stations every wake-up of the event loop
// costs several milliseconds of polling, and at 1 s the stations that are
// already connected keep the loop so busy that the rest connect slowly.
//
//   history_bench [stations=10000] [rounds=4] [delay index=2] [history=1]

#include "app/stations/stations_feeder.h"
#include "app/stations/stations_model.h"
#include "bench_support.h"
#include "controller/station_controller.h"
#include "history/recorder/station_history_recorder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHeaderView>
#include <QProcess>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <unordered_set>
#include <vector>

namespace {

using benchsupport::RaiseHandleLimit;
using benchsupport::RunUntil;

// Times every event the application delivers; nested deliveries count as
// part of the outermost one, so the longest is the longest single piece of
// work the event loop did without returning to look at anything else.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (m_depth++ > 0) {
            const bool done = QApplication::notify(receiver, event);
            --m_depth;
            return done;
        }
        QElapsedTimer t;
        t.start();
        const bool done = QApplication::notify(receiver, event);
        --m_depth;
        const qint64 ns = t.nsecsElapsed();
        if (ns > m_longest) {
            m_longest = ns;
            m_longestType = event->type();
        }
        return done;
    }
    void reset() {
        m_longest = 0;
        m_longestType = QEvent::None;
    }
    double longestMs() const { return double(m_longest) / 1e6; }
    int longestType() const { return int(m_longestType); }

private:
    int m_depth = 0;
    qint64 m_longest = 0;
    QEvent::Type m_longestType = QEvent::None;
};

// The largest gap between shots of a 5 ms timer since the last reset.
class StallMeter : public QObject {
public:
    StallMeter() {
        m_tick.setTimerType(Qt::PreciseTimer);
        connect(&m_tick, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (m_lastTick)
                m_maxGap = std::max(m_maxGap, now - m_lastTick);
            m_lastTick = now;
        });
        m_clock.start();
        m_tick.start(5);
    }
    void reset() { m_maxGap = m_lastTick = 0; }
    double maxGapMs() const { return double(m_maxGap) / 1e6; }

private:
    QElapsedTimer m_clock;
    QTimer m_tick;
    qint64 m_lastTick = 0;
    qint64 m_maxGap = 0;
};

double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Round {
    double seconds;
    qint64 queued;
    qint64 written;
    qint64 pending;
    qint64 dropped;
};

} // namespace

int main(int argc, char** argv) {
    const rlim_t handles = RaiseHandleLimit();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    const int stations = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 4;
    const int delayIndex = argc > 3 ? std::atoi(argv[3]) : 2;
    // 0 runs the same without the recorder, to tell its share of the stalls.
    const bool withHistory = argc > 4 ? std::atoi(argv[4]) != 0 : true;
    if (rlim_t(stations) + 100 > handles) {
        std::fprintf(stderr, "%d stations need more open files than the %lu allowed\n", stations,
                     static_cast<unsigned long>(handles));
        return 1;
    }

    QTemporaryDir dir;
    TStationControllerSettings settings;
    settings.ServerPort = 0;
    settings.Fleet = true;
    TStationController controller(settings);
    controller.SetDelayIndex(delayIndex);
    const int delaySeconds =
        TStationController::ActualizationDelays[std::size_t(controller.DelayIndex())];

    // The recorder's own share of the GUI thread: slots run in the order
    // they were connected, so a stamp connected before the recorder and one
    // connected after it enclose its work on every signal it follows.
    QElapsedTimer sliceClock;
    sliceClock.start();
    qint64 sliceStart = 0;
    qint64 recorderNs = 0;
    qint64 recorderCalls = 0;
    auto enter = [&] { sliceStart = sliceClock.nsecsElapsed(); };
    auto leave = [&] {
        recorderNs += sliceClock.nsecsElapsed() - sliceStart;
        ++recorderCalls;
    };
    auto stamp = [&](auto&& at) {
        QObject::connect(&controller, &TStationController::stationChanged, at);
        QObject::connect(&controller, &TStationController::commandResult, at);
    };
    stamp(enter);
    TStationHistoryRecorder recorder(&controller);
    history::StoreOptions options;
    options.path = dir.filePath(QStringLiteral("history.sqlite"));
    if (withHistory && !recorder.Open(options)) {
        std::fprintf(stderr, "%s\n", qPrintable(recorder.Store().lastError()));
        return 1;
    }
    stamp(leave);
    history::HistoryService& store = recorder.Store();

    TStationsModel model;
    QTableView view;
    view.setModel(&model);
    view.verticalHeader()->setDefaultSectionSize(20);
    view.resize(1400, 900);
    view.show();
    TStationsFeeder feeder(&controller, &model);

    // Stations whose outputs have been read at least once.
    std::unordered_set<TStationId> readOnce;
    QObject::connect(&controller, &TStationController::stationChanged, &model,
                     [&](const TStationSnapshot& station) {
                         if (station.changed & TStationSnapshot::Left)
                             readOnce.erase(station.id);
                         else if (station.outputsReadAt)
                             readOnce.insert(station.id);
                     });

    StallMeter meter;
    QElapsedTimer clock;
    std::vector<Round> measured;
    long outGets = 0;
    long failed = 0;
    bool measuring = false;
    QObject::connect(
        &controller, &TStationController::commandResult, &model, [&](const TCommandResult& result) {
            if (!result.ok)
                ++failed;
            if (result.request.action != TCommandAction::ReadOutputs)
                return;
            if (++outGets % stations != 0 || !measuring)
                return;
            const qint64 written = store.writtenCount();
            const qint64 pending = store.pendingCount();
            const qint64 dropped = store.droppedCount();
            measured.push_back({double(clock.elapsed()) / 1000.0, written + pending + dropped,
                                written, pending, dropped});
        });

    if (!controller.Start()) {
        std::fprintf(stderr, "controller cannot listen\n");
        return 1;
    }
    QProcess load;
    load.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    load.setStandardOutputFile(QProcess::nullDevice());
    load.start(QStringLiteral(BRANTLE_LOAD),
               {QStringLiteral("--port"), QString::number(controller.Tcp()->ServerPort()),
                QStringLiteral("--stations"), QString::number(stations),
                QStringLiteral("--connecting"), QStringLiteral("4"),
                QStringLiteral("--until-first-request"), QStringLiteral("1"),
                QStringLiteral("--changing-inputs"), QStringLiteral("--spread-addresses")});
    if (!load.waitForStarted()) {
        std::fprintf(stderr, "cannot start %s\n", BRANTLE_LOAD);
        return 1;
    }

    clock.start();
    QTimer progress;
    QObject::connect(&progress, &QTimer::timeout, [&] {
        std::fprintf(stderr, "%.0f s: %d connected, %zu read\n", double(clock.elapsed()) / 1000.0,
                     controller.StationCount(), readOnce.size());
    });
    progress.start(10000);
    if (!RunUntil([&] { return int(readOnce.size()) == stations; }, 1800000)) {
        std::fprintf(stderr, "only %d stations connected, %zu read\n", controller.StationCount(),
                     readOnce.size());
        return 1;
    }
    progress.stop();
    const double connectSeconds = double(clock.elapsed()) / 1000.0;
    const double connectGapMs = meter.maxGapMs();
    const double connectTurnMs = app.longestMs();
    const int connectTurnType = app.longestType();
    std::fprintf(stderr, "%d stations connected and read once in %.1f s\n", stations,
                 connectSeconds);

    // From a round boundary on, so that each sample closes a full round.
    outGets = 0;
    measuring = true;
    meter.reset();
    app.reset();
    clock.restart();
    const qint64 queuedAtStart = store.writtenCount() + store.pendingCount();
    recorderNs = recorderCalls = 0;
    const double guiCpu0 = CpuSeconds(RUSAGE_THREAD);
    const double allCpu0 = CpuSeconds(RUSAGE_SELF);
    if (!RunUntil([&] { return int(measured.size()) >= rounds; }, 1800000)) {
        std::fprintf(stderr, "only %zu rounds done\n", measured.size());
        return 1;
    }
    const double roundsSeconds = double(clock.elapsed()) / 1000.0;
    const double guiCpu = (CpuSeconds(RUSAGE_THREAD) - guiCpu0) / roundsSeconds * 100.0;
    const double allCpu = (CpuSeconds(RUSAGE_SELF) - allCpu0) / roundsSeconds * 100.0;
    const double recorderPercent = double(recorderNs) / 1e9 / roundsSeconds * 100.0;
    const double recorderPerCall = recorderCalls ? double(recorderNs) / double(recorderCalls) : 0;
    const qint64 calls = recorderCalls;
    const double gapMs = meter.maxGapMs();
    const double turnMs = app.longestMs();
    const int turnType = app.longestType();
    measuring = false;

    // The stations leave without the table: its row removal is not measured here.
    QObject::disconnect(&controller, nullptr, &model, nullptr);
    QObject::disconnect(&controller, nullptr, &feeder, nullptr);
    QElapsedTimer drain;
    drain.start();
    store.flush();
    const double drainMs = double(drain.elapsed());
    load.terminate();
    load.waitForFinished(10000);

    std::printf("stations                     %d (brantle-load, second process, own addresses, "
                "inputs flipping at every reading)\n",
                stations);
    std::printf("history                      %s\n",
                withHistory ? "recorded" : "off (recorder not opened)");
    std::printf("open files allowed           %lu\n", static_cast<unsigned long>(handles));
    std::printf("actualization delay          %d s (each station read again that long after its "
                "last OutGet)\n",
                delaySeconds);
    std::printf("connect and first reading    %.1f s (GUI: longest 5 ms timer gap %.1f ms, "
                "longest event %.1f ms, type %d)\n",
                connectSeconds, connectGapMs, connectTurnMs, connectTurnType);
    std::printf("records queued before rounds %lld\n", static_cast<long long>(queuedAtStart));
    std::printf("round  at (s)   queued     written    pending  dropped\n");
    for (std::size_t i = 0; i < measured.size(); ++i) {
        const Round& r = measured[i];
        std::printf("%5zu %7.1f %9lld %11lld %9lld %8lld\n", i + 1, r.seconds,
                    static_cast<long long>(r.queued), static_cast<long long>(r.written),
                    static_cast<long long>(r.pending), static_cast<long long>(r.dropped));
    }
    std::printf("GUI thread over the rounds   longest 5 ms timer gap %.1f ms, longest event "
                "%.1f ms, type %d (goal < 50 ms)\n",
                gapMs, turnMs, turnType);
    std::printf(
        "CPU over the rounds          GUI thread %.0f %%, whole process %.0f %% of one core\n",
        guiCpu, allCpu);
    std::printf("recorder's slots             %.1f %% of one core, %lld signals, %.0f ns each "
                "(including the queue append)\n",
                recorderPercent, static_cast<long long>(calls), recorderPerCall);
    std::printf("failed commands              %ld\n", failed);
    std::printf("flush after the rounds       %.0f ms, %lld rows written in all\n", drainMs,
                static_cast<long long>(store.writtenCount()));
    return 0;
}
