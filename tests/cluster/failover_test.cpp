// Three service nodes behind a real HAProxy (PROXY protocol version 2), one
// Mosquitto broker and one PostgreSQL history, 3,000 stations that connect
// through the balancer and come back a second after they are dropped. One
// node is killed (SIGKILL, no chance to say goodbye): its stations must be
// polled again by the others, their retained states must name the nodes
// that hold them now, and the history must close each of their old visits
// and open the new one, with nothing of the other nodes' stations lost.
//
// The times it takes are printed, for quoting:
//   [ cluster ] all N re-polled after X s; states converged after Y s

#include "bridge/mqtt_test_broker.h"
#include "free_port.h"
#include "history/history_event.h"
#include "history/history_postgres.h"
#include "history/postgres_test_server.h"

#include <QDateTime>
#include <algorithm>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sys/resource.h>
#include <vector>

using history::EventKind;

namespace {

constexpr int Stations = 3000;
constexpr int Nodes = 3;
const QString Prefix = QStringLiteral("cluster");

QString findProgram(const char* name) {
    const QString n = QLatin1String(name);
    QString path = QStandardPaths::findExecutable(n);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(n, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

bool postgresInstalled() {
    const QDir root(QStringLiteral("/usr/lib/postgresql"));
    for (const QString& version : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (QFile::exists(root.filePath(version + QStringLiteral("/bin/initdb"))))
            return true;
    return false;
}

qint64 msOf(const QJsonValue& iso) {
    const QDateTime t = QDateTime::fromString(iso.toString(), Qt::ISODateWithMs);
    return t.isValid() ? t.toMSecsSinceEpoch() : 0;
}

// A process of the cluster with its standard output in a file, so that a
// busy node never waits for the test to read it.
struct Child {
    QProcess process;
    QString outFile;

    Child(const QString& program, const QStringList& args, const QString& out,
          const QProcessEnvironment& env) : outFile(out) {
        process.setProcessEnvironment(env);
        process.setStandardOutputFile(out);
        process.setStandardErrorFile(out + QStringLiteral(".err"));
        process.start(program, args);
    }
    ~Child() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(2000);
    }
    QByteArray out() const {
        QFile f(outFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QByteArray err() const {
        QFile f(outFile + QStringLiteral(".err"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

// The retained state of every station as a fresh subscriber gets it, or as
// the watcher has seen it last.
QHash<QString, QJsonObject> statesOf(mqtttest::Watcher& watcher) {
    QHash<QString, QJsonObject> states;
    const QString head = Prefix + QStringLiteral("/stations/");
    const auto latest = watcher.latest();
    for (auto it = latest.cbegin(); it != latest.cend(); ++it)
        if (it.key().startsWith(head) && it.key().endsWith(QLatin1String("/state")))
            states.insert(it.key().mid(head.size()).chopped(6),
                          QJsonDocument::fromJson(it.value()).object());
    return states;
}

bool polledBy(const QJsonObject& state, const QString& node, qint64 sinceMs = 0) {
    return state.value(QStringLiteral("node")).toString() == node &&
           state.value(QStringLiteral("connected")).toBool() &&
           state.value(QStringLiteral("validReplies")).toDouble() > 0 &&
           msOf(state.value(QStringLiteral("inputsReadAt"))) >= sinceMs;
}

// Stops the shared database server while the program still has its
// application object.
class ServerEnvironment : public testing::Environment {
public:
    void TearDown() override { history::testing::SharedServer().stop(); }
};
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Like QTest::qWaitFor, but checks only every stepMs: a check here reads
// thousands of states or queries the database, and checked every few
// milliseconds it would take the processor from the nodes being timed.
template <class Pred> bool waitUntil(Pred pred, int timeoutMs, int stepMs = 200) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() >= timeoutMs)
            return false;
        QTest::qWait(stepMs);
    }
    return true;
}

struct Row {
    qint64 timeMs;
    EventKind kind;
    QString detail;
};

} // namespace

TEST(Cluster, AKilledNodesStationsAreTakenOverThroughTheBalancer) {
    const QString haproxy = findProgram("haproxy");
    if (haproxy.isEmpty() || mqtttest::findMosquitto().isEmpty() || !postgresInstalled())
        GTEST_SKIP() << "needs haproxy, mosquitto and a PostgreSQL server installed";

    // 3,000 stations on the balancer's side and on the nodes' side, and
    // 1,500 on a node that took over: more than the usual 1,024 files.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_GE(limit.rlim_cur, rlim_t(4 * Stations)) << "the file limit is too low for the test";

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"),
               QProcessEnvironment::systemEnvironment().value(QStringLiteral("PATH")));

    mosquitto_lib_init();
    // A subscriber that comes late is given a retained state per station at
    // once, more than the default queue of 1,000 messages a client.
    mqtttest::Broker broker("allow_anonymous true\nmax_queued_messages 0\n");
    ASSERT_TRUE(broker.start());
    mqtttest::Watcher watcher(broker.port());
    watcher.subscribe("cluster/stations/+/state");

    auto& postgres = history::testing::SharedServer();
    QString error;
    const QString url = postgres.freshDatabase(&error);
    ASSERT_FALSE(url.isEmpty()) << error.toStdString();
    const QString passwordFile = dir.filePath(QStringLiteral("history-password"));
    {
        QFile f(passwordFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(postgres.password().toUtf8() + '\n');
    }

    // The nodes, each on a port of its own with a home of its own.
    std::vector<std::unique_ptr<Child>> nodes;
    std::vector<quint16> ports;
    for (int i = 0; i < Nodes; ++i) {
        const QString name = QStringLiteral("n%1").arg(i + 1);
        const QString home = dir.filePath(name);
        ASSERT_TRUE(QDir().mkpath(home));
        QProcessEnvironment nodeEnv = env;
        nodeEnv.insert(QStringLiteral("HOME"), home);
        ports.push_back(testsupport::FreePort());
        nodes.push_back(std::make_unique<Child>(
            QStringLiteral(BRANTLE_EXECUTABLE),
            QStringList{QStringLiteral("--headless"), QStringLiteral("--port"),
                        QString::number(ports.back()), QStringLiteral("--proxy-protocol"),
                        QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("--node"), name, QStringLiteral("--fleet"),
                        QStringLiteral("--mqtt"),
                        QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
                        QStringLiteral("--mqtt-prefix"), Prefix, QStringLiteral("--history"), url,
                        QStringLiteral("--history-password-file"), passwordFile,
                        QStringLiteral("--log-folder"), QStringLiteral("none")},
            home + QStringLiteral("/out.txt"), nodeEnv));
    }
    for (auto& node : nodes)
        ASSERT_TRUE(QTest::qWaitFor([&] { return node->out().contains("started successfully."); },
                                    20000))
            << node->out().constData() << node->err().constData();

    // The balancer: every connection to a node begins with a PROXY version 2
    // header, health checks too (which the nodes close without a word). A
    // connection that a dead node refuses goes to another.
    const quint16 front = testsupport::FreePort();
    // Two files a connection, and a few of its own, within the file limit.
    const rlim_t maxconn = std::min<rlim_t>(8000, (limit.rlim_cur - 100) / 2);
    QByteArray config =
        "global\n  maxconn " + QByteArray::number(qulonglong(maxconn)) + "\n"
        "defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 90s\n"
        "  timeout server 90s\n  retries 3\n  option redispatch 1\n"
        "listen stations\n  bind 127.0.0.1:" + QByteArray::number(front) + "\n"
        "  balance roundrobin\n"
        "  default-server send-proxy-v2 check check-send-proxy inter 500ms fall 2 rise 2\n";
    for (int i = 0; i < Nodes; ++i)
        config += "  server n" + QByteArray::number(i + 1) + " 127.0.0.1:" +
                  QByteArray::number(ports[std::size_t(i)]) + "\n";
    const QString configFile = dir.filePath(QStringLiteral("haproxy.cfg"));
    {
        QFile f(configFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(config);
    }
    Child balancer(haproxy, {QStringLiteral("-db"), QStringLiteral("-f"), configFile},
                   dir.filePath(QStringLiteral("haproxy.txt")), env);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, front);
            return s.waitForConnected(100);
        },
        10000))
        << balancer.out().constData() << balancer.err().constData();

    // The stations, each from a loopback address of its own (its key is
    // station number and address), back a second after being dropped.
    Child load(QStringLiteral(BRANTLE_LOAD),
               {QStringLiteral("--port"), QString::number(front), QStringLiteral("--stations"),
                QString::number(Stations), QStringLiteral("--spread-addresses"),
                QStringLiteral("--connecting"), QStringLiteral("64"),
                QStringLiteral("--reconnect-after"), QStringLiteral("1000")},
               dir.filePath(QStringLiteral("load.txt")), env);

    // All polled: every station's retained state says a node read it.
    QHash<QString, QJsonObject> states;
    const auto allPolled = [&] {
        states = statesOf(watcher);
        if (states.size() < Stations)
            return false;
        for (const QJsonObject& s : std::as_const(states))
            if (!polledBy(s, s.value(QStringLiteral("node")).toString()))
                return false;
        return true;
    };
    QElapsedTimer startup;
    startup.start();
    ASSERT_TRUE(waitUntil(allPolled, 120000))
        << states.size() << " stations with a state; load: " << load.out().right(200).constData();
    std::printf("[ cluster ] all %d stations polled %.1f s after the load started\n", Stations,
                double(startup.elapsed()) / 1000);

    // The balancer's memory with every station through it, for sizing.
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(balancer.process.processId()));
        if (status.open(QIODevice::ReadOnly))
            for (const QByteArray& line : status.readAll().split('\n'))
                if (line.startsWith("VmRSS:"))
                    std::printf("[ cluster ] HAProxy with %d stations: %s\n", Stations,
                                line.mid(6).trimmed().constData());
    }

    std::map<QString, QStringList> held;
    for (auto it = states.cbegin(); it != states.cend(); ++it)
        held[it->value(QStringLiteral("node")).toString()].append(it.key());
    ASSERT_EQ(held.size(), std::size_t(Nodes)) << "the balancer left a node without stations";
    const QString victim = QStringLiteral("n2");
    const QStringList moved = held[victim];
    QHash<QString, QString> stayed; // station, its node
    for (const auto& [node, keys] : held)
        if (node != victim)
            for (const QString& k : keys)
                stayed.insert(k, node);
    std::printf("[ cluster ] n1 %lld, n2 %lld, n3 %lld stations; killing n2\n",
                qlonglong(held[QStringLiteral("n1")].size()), qlonglong(moved.size()),
                qlonglong(held[QStringLiteral("n3")].size()));

    const qint64 killedAt = QDateTime::currentMSecsSinceEpoch();
    QElapsedTimer sinceKill;
    sinceKill.start();
    nodes[1]->process.kill();
    ASSERT_TRUE(nodes[1]->process.waitForFinished(5000));

    // Converged: each moved station's state names a surviving node that has
    // read it since the kill.
    const auto converged = [&] {
        states = statesOf(watcher);
        for (const QString& key : moved) {
            const QJsonObject s = states.value(key);
            const QString node = s.value(QStringLiteral("node")).toString();
            if (node == victim || !polledBy(s, node, killedAt))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(waitUntil(converged, 60000, 100));
    const double convergedAfter = double(sinceKill.elapsed()) / 1000;

    // What a subscriber that comes now is given: the retained states.
    mqtttest::Watcher late(broker.port());
    late.subscribe("cluster/stations/+/state");
    QHash<QString, QJsonObject> retained;
    ASSERT_TRUE(waitUntil([&] { return (retained = statesOf(late)).size() >= Stations; },
                                10000))
        << retained.size();
    int onSurvivor[2] = {0, 0};
    for (const QString& key : moved) {
        const QJsonObject s = retained.value(key);
        const QString node = s.value(QStringLiteral("node")).toString();
        EXPECT_TRUE(node == QStringLiteral("n1") || node == QStringLiteral("n3"))
            << key.toStdString() << " " << node.toStdString();
        EXPECT_TRUE(s.value(QStringLiteral("connected")).toBool()) << key.toStdString();
        ++onSurvivor[node == QStringLiteral("n1") ? 0 : 1];
    }
    EXPECT_GT(onSurvivor[0], 0);
    EXPECT_GT(onSurvivor[1], 0);
    // The others' stations stayed where they were.
    for (auto it = stayed.cbegin(); it != stayed.cend(); ++it) {
        const QJsonObject s = retained.value(it.key());
        EXPECT_EQ(s.value(QStringLiteral("node")).toString(), it.value()) << it.key().toStdString();
        EXPECT_TRUE(s.value(QStringLiteral("connected")).toBool()) << it.key().toStdString();
    }

    // The history, straight from the database.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("reader"));
    const history::PostgresOptions o = postgres.options(url);
    db.setHostName(o.host);
    db.setPort(o.port);
    db.setUserName(o.user);
    db.setPassword(o.password);
    db.setDatabaseName(o.database);
    ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
    std::map<QString, std::vector<Row>> rows;
    std::map<QString, int> readings;
    const auto readHistory = [&] {
        rows.clear();
        readings.clear();
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("SELECT station, time_ms, kind, detail FROM events "
                                   "WHERE kind IN (1, 2, 3) ORDER BY station, time_ms, id"))) {
            ADD_FAILURE() << q.lastError().text().toStdString();
            return;
        }
        while (q.next()) {
            const EventKind kind = EventKind(q.value(2).toInt());
            if (kind == EventKind::InputChanged)
                ++readings[q.value(0).toString()];
            else
                rows[q.value(0).toString()].push_back(
                    {q.value(1).toLongLong(), kind, q.value(3).toString()});
        }
    };
    // The first reading by a surviving node, per moved station: written
    // after the new connection, all four inputs from unknown.
    qint64 lastRepoll = 0;
    std::vector<qint64> repolls;
    const auto historyComplete = [&] {
        readHistory();
        lastRepoll = 0;
        repolls.clear();
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT station, min(time_ms) FROM events WHERE kind = 3 AND "
                                 "time_ms >= ? GROUP BY station"));
        q.addBindValue(killedAt);
        if (!q.exec())
            return false;
        QHash<QString, qint64> firstReading;
        while (q.next())
            firstReading.insert(q.value(0).toString(), q.value(1).toLongLong());
        for (const QString& key : moved) {
            if (!firstReading.contains(key))
                return false;
            lastRepoll = std::max(lastRepoll, firstReading.value(key));
            repolls.push_back(firstReading.value(key) - killedAt);
        }
        return true;
    };
    ASSERT_TRUE(waitUntil(historyComplete, 20000));
    const double repolledAfter = double(lastRepoll - killedAt) / 1000;
    std::sort(repolls.begin(), repolls.end());
    std::printf("[ cluster ] all %lld stations of the killed node re-polled after %.1f s "
                "(the first after %.1f s, half after %.1f s); states converged after %.1f s\n",
                qlonglong(moved.size()), repolledAfter, double(repolls.front()) / 1000,
                double(repolls[repolls.size() / 2]) / 1000, convergedAfter);
    std::fflush(stdout);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' build runs the nodes several times slower; the bound
    // holds for the builds that are run in earnest.
    EXPECT_LE(repolledAfter, 90.0);
#else
    EXPECT_LE(repolledAfter, 30.0);
#endif

    // Each moved station: its visit on the killed node ends (the unclean-end
    // row, as the killed node wrote nothing), then its new visit begins
    // after the kill; its visits never overlap.
    int marked = 0;
    for (const QString& key : moved) {
        const std::vector<Row>& r = rows[key];
        SCOPED_TRACE(key.toStdString());
        ASSERT_GE(r.size(), 3u);
        EXPECT_EQ(r.front().kind, EventKind::Connected);
        EXPECT_LT(r.front().timeMs, killedAt);
        for (std::size_t i = 0; i < r.size(); ++i)
            EXPECT_EQ(r[i].kind, i % 2 ? EventKind::Disconnected : EventKind::Connected) << i;
        EXPECT_EQ(r.back().kind, EventKind::Connected);
        EXPECT_GE(r.back().timeMs, killedAt);
        if (r[1].detail == history::UncleanEndDetail())
            ++marked;
    }
    EXPECT_EQ(marked, moved.size());
    // The others' stations: one visit each, still open, with its first
    // reading; none was cut.
    for (const QString& key : stayed.keys()) {
        SCOPED_TRACE(key.toStdString());
        const std::vector<Row>& r = rows[key];
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r.front().kind, EventKind::Connected);
        EXPECT_GE(readings[key], 4);
    }
    EXPECT_TRUE(nodes[0]->process.state() == QProcess::Running);
    EXPECT_TRUE(nodes[2]->process.state() == QProcess::Running);
}
