// Several service processes on one station port (--reuse-port) against one
// process, with the stations polled on the service's own schedule (every
// 20 s, the default) by brantle-load processes.
//
// For each layout (N processes, S stations in all) the program:
// 1. starts N `brantle --headless --reuse-port --no-history` on one port and
//    takes each one's resident memory while it has no station;
// 2. starts ceil(S / 15,000) load processes (each at most 15,000 stations:
//    a process may hold 20,000 files here), each station from a loopback
//    address of its own (127.1.x.y, --spread-addresses --first-address) so
//    that no source address runs out of ports;
// 3. waits until every station is connected and has been read once, lets
//    one more interval pass, then starts the load tools' gap timing
//    (SIGUSR2) and the processes' CPU clocks;
// 4. after the window (default 60 s: three polls a station) reads the load
//    tools' figures and the processes' CPU time and resident memory.
//
// Printed per layout: polls on time (stations all of whose gaps between two
// readings in the window were at most interval + 1 s, out of all stations),
// the longest gap, CPU (cores, and microseconds per station per second),
// resident memory in all and per station (above the idle processes').
//
//   cluster_bench [layouts="4x60000,1x15000"] [window seconds=60]

#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using benchsupport::RunUntil;

constexpr int PerLoadProcess = 15000;
constexpr int IntervalMs = 20000;
constexpr int LateAfterMs = IntervalMs + 1000;

quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// utime + stime of a process, seconds.
double cpuSecondsOf(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = f.readAll();
    // The fields after the command name, which is in parentheses.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

long residentKiBOf(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

struct Load {
    QProcess process;
    QByteArray pending;
    QByteArray last; // the newest complete figures line
    int stations = 0;

    long long field(const char* name) const {
        const QRegularExpression re(QLatin1String(name) + QStringLiteral(" (\\d+)"));
        const QRegularExpressionMatch m = re.match(QString::fromLatin1(last));
        return m.hasMatch() ? m.captured(1).toLongLong() : -1;
    }
};

struct Layout {
    int processes;
    int stations;
};

bool run(const Layout& layout, int windowS) {
    std::printf("\n== %d process(es), %d stations (%d per process) ==\n", layout.processes,
                layout.stations, layout.stations / layout.processes);
    std::fflush(stdout);
    QTemporaryDir dir;
    const quint16 port = freePort();
    std::vector<std::unique_ptr<QProcess>> services;
    for (int i = 0; i < layout.processes; ++i) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env;
        env.insert(QStringLiteral("PATH"),
                   QProcessEnvironment::systemEnvironment().value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("HOME"), dir.path());
        p->setProcessEnvironment(env);
        p->setStandardOutputFile(dir.filePath(QStringLiteral("out%1.txt").arg(i)));
        p->setStandardErrorFile(dir.filePath(QStringLiteral("err%1.txt").arg(i)));
        p->start(QStringLiteral(BRANTLE_EXECUTABLE),
                 {QStringLiteral("--headless"), QStringLiteral("--port"), QString::number(port),
                  QStringLiteral("--reuse-port"), QStringLiteral("--no-history"),
                  QStringLiteral("--log-folder"), QStringLiteral("none")});
        const QString out = dir.filePath(QStringLiteral("out%1.txt").arg(i));
        if (!p->waitForStarted(5000) ||
            !RunUntil(
                [&] {
                    QFile f(out);
                    return f.open(QIODevice::ReadOnly) && f.readAll().contains("started successfully.");
                },
                15000)) {
            std::fprintf(stderr, "service %d did not start\n", i);
            return false;
        }
        services.push_back(std::move(p));
    }
    long idleKiB = 0;
    for (auto& s : services)
        idleKiB += residentKiBOf(s->processId());

    const int loads = (layout.stations + PerLoadProcess - 1) / PerLoadProcess;
    std::vector<std::unique_ptr<Load>> players;
    QElapsedTimer connecting;
    connecting.start();
    for (int i = 0; i < loads; ++i) {
        auto l = std::make_unique<Load>();
        l->stations = std::min(PerLoadProcess, layout.stations - i * PerLoadProcess);
        Load* raw = l.get();
        QObject::connect(&l->process, &QProcess::readyReadStandardOutput, [raw] {
            raw->pending += raw->process.readAllStandardOutput();
            const qsizetype end = raw->pending.lastIndexOf('\n');
            if (end < 0)
                return;
            const qsizetype start = raw->pending.lastIndexOf('\n', end - 1);
            raw->last = raw->pending.mid(start + 1, end - start - 1);
            raw->pending.remove(0, end + 1);
        });
        l->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        l->process.start(QStringLiteral(BRANTLE_LOAD),
                         {QStringLiteral("--port"), QString::number(port), QStringLiteral("--stations"),
                          QString::number(l->stations), QStringLiteral("--spread-addresses"),
                          QStringLiteral("--first-address"), QString::number(i * PerLoadProcess),
                          QStringLiteral("--connecting"), QStringLiteral("32"),
                          QStringLiteral("--late-after"), QString::number(LateAfterMs)});
        if (!l->process.waitForStarted(5000)) {
            std::fprintf(stderr, "load %d did not start\n", i);
            return false;
        }
        players.push_back(std::move(l));
    }
    // Connected and read once: InGet and OutGet each.
    const auto allRead = [&] {
        for (auto& l : players)
            if (l->field("open") < l->stations || l->field("requests") < 2LL * l->stations)
                return false;
        return true;
    };
    if (!RunUntil(allRead, 600000)) {
        for (auto& l : players)
            std::fprintf(stderr, "load: %s\n", l->last.constData());
        std::fprintf(stderr, "not every station was connected and read within 10 minutes\n");
        return false;
    }
    std::printf("all connected and read once after %.1f s\n", double(connecting.elapsed()) / 1000);
    std::fflush(stdout);
    // One interval for the schedule to settle after the connecting burst.
    RunUntil([] { return false; }, IntervalMs);

    for (auto& l : players)
        ::kill(pid_t(l->process.processId()), SIGUSR2);
    double cpuStart = 0;
    for (auto& s : services)
        cpuStart += cpuSecondsOf(s->processId());
    QElapsedTimer window;
    window.start();
    RunUntil([] { return false; }, windowS * 1000);
    double cpu = -cpuStart;
    long residentKiB = 0;
    for (auto& s : services) {
        cpu += cpuSecondsOf(s->processId());
        residentKiB += residentKiBOf(s->processId());
    }
    const double seconds = double(window.elapsed()) / 1000;
    // The figures of the window's last second.
    RunUntil([] { return false; }, 1500);
    long long timed = 0, lateStations = 0, gaps = 0, lateGaps = 0, longest = 0, open = 0;
    for (auto& l : players) {
        timed += l->field("timed");
        lateStations += l->field("late-stations");
        gaps += l->field("gaps");
        lateGaps += l->field("late");
        longest = std::max(longest, l->field("longest-ms"));
        open += l->field("open");
    }
    const double onTime = double(timed - lateStations) / double(layout.stations);
    std::printf("window %.1f s; stations still connected %lld of %d\n", seconds, open,
                layout.stations);
    std::printf("polls on time: %.2f %% of stations (%lld timed, %lld with a gap over %d ms; "
                "%lld gaps, %lld late; longest gap %lld ms)\n",
                100 * onTime, timed, lateStations, LateAfterMs, gaps, lateGaps, longest);
    std::printf("CPU: %.3f cores in all, %.2f us per station per second\n", cpu / seconds,
                cpu / seconds / layout.stations * 1e6);
    std::printf("resident memory: %.1f MiB in all (idle %.1f MiB), %.2f KiB per station\n",
                double(residentKiB) / 1024, double(idleKiB) / 1024,
                double(residentKiB - idleKiB) / layout.stations);
    std::fflush(stdout);

    for (auto& l : players) {
        l->process.terminate();
        l->process.waitForFinished(30000);
    }
    for (auto& s : services) {
        s->terminate();
        if (!s->waitForFinished(30000))
            s->kill();
        s->waitForFinished(5000);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const rlim_t files = benchsupport::RaiseHandleLimit();
    std::printf("open files allowed per process: %llu\n", static_cast<unsigned long long>(files));
    QStringList layouts = QStringLiteral("4x60000,1x15000").split(u',');
    if (argc > 1)
        layouts = QString::fromLocal8Bit(argv[1]).split(u',');
    const int windowS = argc > 2 ? std::max(20, std::atoi(argv[2])) : 60;
    bool ok = true;
    for (const QString& text : layouts) {
        const Layout layout{text.section(u'x', 0, 0).toInt(), text.section(u'x', 1, 1).toInt()};
        if (layout.processes < 1 || layout.stations < layout.processes) {
            std::fprintf(stderr, "a layout is PROCESSESxSTATIONS, such as 4x60000\n");
            return 2;
        }
        ok = run(layout, windowS) && ok;
    }
    return ok ? 0 : 1;
}
