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
// A layout with "+io" (or "+ioc", where every reading changes the inputs)
// gives the processes names (--node), one Mosquitto broker and one
// PostgreSQL history, as a cluster has them, and also prints the messages
// the broker carried for the prefix (a subscriber to all of it counts them)
// and the history's rows and transactions (pg_stat_database) in the window,
// per station per poll.
//
//   cluster_bench [layouts="4x60000,1x15000"] [window seconds=60]
//   cluster_bench 1x5000+io,1x5000+ioc

#include "bench_broker.h"
#include "bench_support.h"
#include "free_port.h"
#include "history/postgres_test_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <mosquitto.h>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using benchsupport::RunUntil;

constexpr int PerLoadProcess = 15000;
constexpr int IntervalMs = 20000;
constexpr int LateAfterMs = IntervalMs + 1000;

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
    bool io = false;
    bool changingInputs = false;
};

// Counts what the broker carries under a prefix, on the library's own thread.
class BrokerCounter {
public:
    explicit BrokerCounter(int port, const char* filter) {
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto* c = static_cast<BrokerCounter*>(self);
            ++c->messages;
            c->bytes += std::uint64_t(m->payloadlen);
        });
        mosquitto_connect(m_mosq, "127.0.0.1", port, 60);
        mosquitto_subscribe(m_mosq, nullptr, filter, 0);
        mosquitto_loop_start(m_mosq);
    }
    ~BrokerCounter() {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> bytes{0};

private:
    mosquitto* m_mosq = nullptr;
};

// Rows written and transactions committed in the history database so far.
bool historyCounts(QSqlDatabase& db, long long* rows, long long* commits) {
    QSqlQuery q(db);
    // The statistics are sent to the collector now and then; this reads them fresh.
    q.exec(QStringLiteral("SELECT pg_stat_clear_snapshot()"));
    if (!q.exec(QStringLiteral("SELECT tup_inserted, xact_commit FROM pg_stat_database "
                               "WHERE datname = current_database()")) ||
        !q.next())
        return false;
    *rows = q.value(0).toLongLong();
    *commits = q.value(1).toLongLong();
    return true;
}

bool run(const Layout& layout, int windowS) {
    std::printf("\n== %d process(es), %d stations (%d per process)%s ==\n", layout.processes,
                layout.stations, layout.stations / layout.processes,
                layout.io ? (layout.changingInputs
                                 ? " with broker and history, inputs changing at every reading"
                                 : " with broker and history, inputs steady")
                          : "");
    std::fflush(stdout);
    QTemporaryDir dir;
    const quint16 port = testsupport::FreePort();
    benchsupport::Broker broker;
    history::testing::PostgresTestServer postgres;
    QSqlDatabase db;
    std::unique_ptr<BrokerCounter> counter;
    QStringList shared{QStringLiteral("--no-history")};
    if (layout.io) {
        QString error;
        const QString url = postgres.freshDatabase(&error);
        if (!broker.start() || url.isEmpty()) {
            std::fprintf(stderr, "no broker or no database: %s\n", qPrintable(error));
            return false;
        }
        const QString passwordFile = dir.filePath(QStringLiteral("password"));
        QFile f(passwordFile);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(postgres.password().toUtf8() + '\n');
        f.close();
        shared = QStringList{QStringLiteral("--mqtt"),
                             QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
                             QStringLiteral("--mqtt-prefix"), QStringLiteral("bench"),
                             QStringLiteral("--history"), url,
                             QStringLiteral("--history-password-file"), passwordFile};
        const history::PostgresOptions o = postgres.options(url);
        static int layouts = 0;
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"),
                                       QStringLiteral("counts%1").arg(++layouts));
        db.setHostName(o.host);
        db.setPort(o.port);
        db.setUserName(o.user);
        db.setPassword(o.password);
        db.setDatabaseName(o.database);
        if (!db.open()) {
            std::fprintf(stderr, "%s\n", qPrintable(db.lastError().text()));
            return false;
        }
        counter = std::make_unique<BrokerCounter>(broker.port(), "bench/#");
    }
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
        QStringList args{QStringLiteral("--headless"), QStringLiteral("--port"),
                         QString::number(port), QStringLiteral("--reuse-port"),
                         QStringLiteral("--log-folder"), QStringLiteral("none")};
        if (layout.io)
            args += QStringList{QStringLiteral("--node"), QStringLiteral("n%1").arg(i + 1)};
        p->start(QStringLiteral(BRANTLE_EXECUTABLE), args + shared);
        const QString out = dir.filePath(QStringLiteral("out%1.txt").arg(i));
        if (!p->waitForStarted(5000) ||
            !RunUntil(
                [&] {
                    QFile f(out);
                    return f.open(QIODevice::ReadOnly) && f.readAll().contains("started successfully.");
                },
                30000)) {
            QFile out(dir.filePath(QStringLiteral("out%1.txt").arg(i)));
            QFile err(dir.filePath(QStringLiteral("err%1.txt").arg(i)));
            out.open(QIODevice::ReadOnly);
            err.open(QIODevice::ReadOnly);
            std::fprintf(stderr, "service %d did not start:\n%s%s\n", i, out.readAll().constData(),
                         err.readAll().constData());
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
        QStringList args{QStringLiteral("--port"), QString::number(port), QStringLiteral("--stations"),
                         QString::number(l->stations), QStringLiteral("--spread-addresses"),
                         QStringLiteral("--first-address"), QString::number(i * PerLoadProcess),
                         QStringLiteral("--connecting"), QStringLiteral("32"),
                         QStringLiteral("--late-after"), QString::number(LateAfterMs)};
        if (layout.changingInputs)
            args.append(QStringLiteral("--changing-inputs"));
        l->process.start(QStringLiteral(BRANTLE_LOAD), args);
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
    long long rowsStart = 0, commitsStart = 0;
    if (layout.io) {
        historyCounts(db, &rowsStart, &commitsStart);
        counter->messages = 0;
        counter->bytes = 0;
    }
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
    const std::uint64_t messages = layout.io ? counter->messages.load() : 0;
    const std::uint64_t messageBytes = layout.io ? counter->bytes.load() : 0;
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
    if (layout.io) {
        // The writers' last batch of the window, and the statistics' delay.
        RunUntil([] { return false; }, 2000);
        long long rows = 0, commits = 0;
        historyCounts(db, &rows, &commits);
        rows -= rowsStart;
        commits -= commitsStart;
        const double polls = seconds * 1000 / IntervalMs * layout.stations;
        std::printf("broker: %llu messages (%.1f per second, %.2f per station per poll, "
                    "%.0f payload bytes each)\n",
                    static_cast<unsigned long long>(messages), double(messages) / seconds,
                    double(messages) / polls,
                    messages ? double(messageBytes) / double(messages) : 0.0);
        std::printf("history: %lld rows (%.1f per second, %.2f per station per poll), "
                    "%lld transactions (%.1f per second)\n",
                    rows, double(rows) / seconds, double(rows) / polls, commits,
                    double(commits) / seconds);
    }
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
    mosquitto_lib_init();
    const rlim_t files = benchsupport::RaiseHandleLimit();
    std::printf("open files allowed per process: %llu\n", static_cast<unsigned long long>(files));
    QStringList layouts = QStringLiteral("4x60000,1x15000").split(u',');
    if (argc > 1)
        layouts = QString::fromLocal8Bit(argv[1]).split(u',');
    const int windowS = argc > 2 ? std::max(20, std::atoi(argv[2])) : 60;
    bool ok = true;
    for (const QString& text : layouts) {
        const QString io = text.section(u'+', 1);
        const QString size = text.section(u'+', 0, 0);
        const Layout layout{size.section(u'x', 0, 0).toInt(), size.section(u'x', 1, 1).toInt(),
                            !io.isEmpty(), io == QStringLiteral("ioc")};
        if (layout.processes < 1 || layout.stations < layout.processes) {
            std::fprintf(stderr, "a layout is PROCESSESxSTATIONS[+io|+ioc], such as 4x60000\n");
            return 2;
        }
        ok = run(layout, windowS) && ok;
    }
    return ok ? 0 : 1;
}
