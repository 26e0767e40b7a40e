// A fleet that falls silent at once: what its offline alarms cost.
//
// brantle-load plays the stations in a second process, each from a loopback
// address of its own (127.1.x.y) so that each has its own key and its own
// entry in the station list, which gives every station an offline alarm
// after offline_after_s seconds without a valid reply. This process runs the
// controller in fleet mode (actualization every 5 s), the alarm engine, and
// the MQTT bridge with its alarm feed against a Mosquitto broker it starts.
// Once every station has been read, SIGUSR1 makes every station of the load
// tool stop answering, and the benchmark measures:
//  - the time from the silence until every offline alarm is raised, and by
//    how much that exceeds offline_after_s;
//  - the resident memory it took, per raised alarm (the growth of this
//    process's RSS between the silence and the last alarm, divided by the
//    alarms; RSS moves in pages, so small fleets read coarse);
//  - the MQTT messages the bridge handed to the broker from the silence until
//    it is idle again (every topic, the stations' own included), and the
//    alarm changes among them.
//
//   alarms_bench [stations=10000] [offline_after_s=20]

#include "alarms/alarm_engine.h"
#include "bench_broker.h"
#include "bench_support.h"
#include "bridge/alarm_bridge.h"
#include "bridge/controller_bridge.h"
#include "controller/station_controller.h"
#include "registry/station_registry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/types.h>
#include <unistd.h>

namespace {

using benchsupport::ResidentKiB;
using benchsupport::RunUntil;

using benchsupport::Broker;

QString spreadAddress(int i) {
    // As brantle-load --spread-addresses binds them.
    return QStringLiteral("127.1.%1.%2").arg(i / 250).arg(1 + i % 250);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int stations = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int offlineAfterS = argc > 2 ? std::atoi(argv[2]) : 20;
    benchsupport::RaiseHandleLimit();

    QTemporaryDir dir;
    QFile list(dir.filePath(QStringLiteral("stations.json")));
    if (!list.open(QIODevice::WriteOnly))
        return 1;
    list.write("{\"stations\": [");
    for (int i = 0; i < stations; ++i)
        list.write(QStringLiteral("%1{\"address\": \"%2\", \"offline_after_s\": %3}")
                       .arg(i ? QStringLiteral(",") : QString(), spreadAddress(i))
                       .arg(offlineAfterS)
                       .toUtf8());
    list.write("]}");
    list.close();
    registry::StationRegistry registry;
    if (!registry.Open(list.fileName())) {
        std::fprintf(stderr, "station list not read\n");
        return 1;
    }

    Broker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "mosquitto does not start\n");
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
    bridge::ControllerBridge feed(&controller);
    bridge::BridgeOptions options;
    options.broker.host = QStringLiteral("127.0.0.1");
    options.broker.port = broker.port();
    options.prefix = QStringLiteral("bench");
    QString error;
    if (!feed.start(options, &error)) {
        std::fprintf(stderr, "bridge: %s\n", qPrintable(error));
        return 1;
    }
    new bridge::AlarmBridge(&engine, &feed.bridge(), &feed);
    if (!controller.Start())
        return 1;
    RunUntil([&] { return feed.bridge().isConnected(); }, 5000);

    QHash<QString, bool> read;
    QObject::connect(&controller, &TStationController::stationChanged,
                     [&read](const TStationSnapshot& s) {
                         if (s.outputsReadAt && !s.key.isEmpty())
                             read.insert(s.key, true);
                     });
    int raised = 0;
    int alarmChanges = 0;
    qint64 lastRaisedMs = 0;
    QElapsedTimer sinceSilence;
    QObject::connect(&engine, &alarms::AlarmEngine::alarmChanged, [&](const alarms::AlarmEvent& e) {
        ++alarmChanges;
        if (e.alarm.element == QStringLiteral("offline") &&
            e.alarm.state == alarms::AlarmState::Unacknowledged) {
            ++raised;
            if (sinceSilence.isValid())
                lastRaisedMs = sinceSilence.elapsed();
        }
    });

    QProcess load;
    if (!benchsupport::StartSpreadLoad(load, QStringLiteral(BRANTLE_LOAD),
                                       controller.Tcp()->ServerPort(), stations))
        return 1;
    QElapsedTimer connecting;
    connecting.start();
    if (!RunUntil([&] { return read.size() >= stations; }, 600000)) {
        std::fprintf(stderr, "only %lld of %d stations read\n", qlonglong(read.size()), stations);
        return 1;
    }
    std::printf("%d stations connected and read in %.1f s\n", stations,
                double(connecting.elapsed()) / 1000);
    // Let the bridge catch up with the fleet's first readings.
    RunUntil([&] { return feed.bridge().idle(); }, 120000);
    const long rssBefore = ResidentKiB();
    const qint64 publishedBefore = feed.bridge().publishedCount();
    alarmChanges = 0;
    raised = 0;

    sinceSilence.start();
    ::kill(pid_t(load.processId()), SIGUSR1);
    const bool all = RunUntil([&] { return raised >= stations; }, (offlineAfterS + 300) * 1000);
    const long rssAfter = ResidentKiB();
    RunUntil([&] { return feed.bridge().idle(); }, 120000);
    const qint64 published = feed.bridge().publishedCount() - publishedBefore;

    std::printf("offline alarms raised: %d of %d%s\n", raised, stations, all ? "" : " (timed out)");
    std::printf("time from silence to the last offline alarm: %.2f s (offline_after_s %d, "
                "%.2f s over)\n",
                double(lastRaisedMs) / 1000, offlineAfterS,
                double(lastRaisedMs) / 1000 - offlineAfterS);
    std::printf("resident memory: %ld KiB before, %ld KiB after, %.0f bytes per raised alarm\n",
                rssBefore, rssAfter, raised ? double(rssAfter - rssBefore) * 1024 / raised : 0.0);
    std::printf("MQTT messages handed to the broker from the silence until idle: %lld "
                "(%d alarm changes, %.2f messages per alarm)\n",
                qlonglong(published), alarmChanges, raised ? double(published) / raised : 0.0);
    load.terminate();
    load.waitForFinished(5000);
    return all ? 0 : 1;
}
