// The service as the operator starts it: a separate process with no display
// and almost no environment, stations polled over TCP and a serial line,
// started and stopped with what it needs and lacks, and its signals.

#include "headless_test_support.h"

#include "bridge/mqtt_test_broker.h"
#include "history/history_store.h"
#include "pty_station.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <csignal>
#include <limits>
#include <string_view>
#include <vector>
#include <termios.h>

namespace {

using headlesstest::Headless;
using headlesstest::Reply;

// The history of one station as "kind element value" items.
QString historyOf(const QString& file, const QString& key) {
    // Reads every event of the station from time 0 to the largest qint64, so nothing is cut off by
    // time. Each event becomes kind, element and value joined by spaces, so an event with an empty
    // element reads with a double space: a connect with value -1 gives "connected  -1". Any read
    // error text is appended to the joined list, so a read failure shows up in the failed
    // comparison.
    QString error;
    const QList<history::Event> events =
        history::HistoryStore::Read(file, key, 0, std::numeric_limits<qint64>::max(), &error);
    QStringList kinds;
    for (const history::Event& e : events)
        kinds.append(history::EventKindName(e.kind) + u' ' + e.element + u' ' +
                     QString::number(e.value));
    return kinds.join(u',') + error;
}

// The continuous log's files in folder, all their text.
QString continuousLog(const QString& folder) {
    // Joins the text of every brantle_*.log file in folder and skips files that cannot be opened.
    // A missing folder or a folder with no such file gives an empty string, which the SIGHUP test
    // uses to wait until the first file has been written.
    const QDir logs(folder);
    QString all;
    for (const QString& name : logs.entryList({QStringLiteral("brantle_*.log")}, QDir::Files)) {
        QFile file(logs.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            all += QString::fromLatin1(file.readAll());
    }
    return all;
}

// An unreadable or absent file yields the text "<missing>" rather than an empty array, so a failed
// check prints why there was nothing to compare.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST_F(Headless, PollsAStationAndStopsCleanlyOnSigterm) {
    const QString logPath = dir.filePath(QStringLiteral("brantle.log"));
    // start returns only once the service has printed its listen line, so port holds the real port
    // before connectStation uses it.
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--log"), logPath}));
    connectStation();
    ASSERT_NO_FATAL_FAILURE(answerOneActualization());

    // stop sends SIGTERM and waits up to 10 s; the exit status and code checks below only mean
    // something once it has returned true.
    ASSERT_TRUE(stop());
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0) << err.constData();
    // The service, not the test, closes the station socket on shutdown, so the test waits for the
    // socket to become unconnected on its own.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return station.state() == QAbstractSocket::UnconnectedState; }, 5000))
        << "the station is closed by the service";

    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // One time header per line, CR LF line ends, every step of the poll, the
    // station's removal and the last line.
    const QRegularExpression line(QStringLiteral("^\\d?\\d:\\d\\d:\\d\\d\\.\\d\\d\\d: "));
    // Splitting on '\n' leaves each line's '\r' in place, but the pattern is anchored only at the
    // start, so the CR does not affect the count; '\d?\d' accepts both one- and two-digit hours.
    const QList<QByteArray> lines = text.split('\n');
    int stamped = 0;
    for (const QByteArray& l : lines)
        stamped += line.match(QString::fromLatin1(l)).hasMatch();
    EXPECT_GE(stamped, 8) << text.constData();
    // The file begins with two empty CR LF lines before the first stamped line.
    EXPECT_TRUE(text.startsWith("\r\n\r\n"));
    for (const char* expected : {"InGet: Command begin", "InGet: Finished successfully",
                                 "OutGet: Finished successfully", "op=Remove", "Service stopped."})
        EXPECT_TRUE(text.contains(expected)) << expected;
    EXPECT_TRUE(text.endsWith("Service stopped.\r\n"));
    EXPECT_TRUE(out.contains("Service stopped.\n"));

    // The continuous log is on by default, in the user's data folder.
    const QDir logs(dir.filePath(QStringLiteral(".local/share/Lum/Brantle/logs")));
    // A single run writes exactly one continuous log file; more or none means the naming or the
    // default folder changed.
    const QStringList files = logs.entryList({QStringLiteral("brantle_*.log")}, QDir::Files);
    ASSERT_EQ(files.size(), 1) << logs.path().toStdString();
    QFile continuous(logs.filePath(files.first()));
    ASSERT_TRUE(continuous.open(QIODevice::ReadOnly));
    const QString all = QString::fromLatin1(continuous.readAll());
    // Continuous log lines carry a full date and a millisecond time, then the station's address
    // and port, then the message.
    EXPECT_TRUE(all.contains(
        QRegularExpression(QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                                          "127\\.0\\.0\\.1:\\d+ .*InGet: Finished successfully"))))
        << all.toStdString();
    EXPECT_TRUE(all.trimmed().endsWith(QStringLiteral("Service stopped."))) << all.toStdString();

    // The station history is on by default, in the user's data folder, and
    // holds the whole visit once the service has stopped.
    const QString history = dir.filePath(QStringLiteral(".local/share/Lum/Brantle/history.sqlite"));
    // The expected values come from answerOneActualization: inputs reply "1010" gives X0..X3 =
    // 1,0,1,0, and outputs reply "0011" gives Y0..Y3 = 0,0,1,1, framed by connect and disconnect
    // events.
    EXPECT_EQ(historyOf(history, QStringLiteral("1_127.0.0.1")),
              QStringLiteral("connected  -1,input X0 1,input X1 0,input X2 1,"
                             "input X3 0,output Y0 0,output Y1 0,output Y2 1,"
                             "output Y3 1,disconnected  -1"));
}

// The epoll dispatcher shows as an epoll descriptor of the process; with
// these options the only other one is the station connections' readiness
// group.
int epollDescriptors(qint64 pid) {
    // Counts the process's open descriptors whose /proc link target is an eventpoll anonymous
    // inode. This only works on Linux, where /proc/<pid>/fd exists.
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    int count = 0;
    for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        // The buffer starts zeroed and readlink is given one byte less than its size, so the
        // result always stays null-terminated for the string_view comparison.
        char target[256] = {};
        const QByteArray path = fds.filePath(fd).toLocal8Bit();
        if (::readlink(path.constData(), target, sizeof target - 1) > 0 &&
            std::string_view(target) == "anon_inode:[eventpoll]")
            ++count;
    }
    return count;
}

TEST_F(Headless, PollsOnTheEpollDispatcherUnlessToldToUseQts) {
    struct Case {
        const char* what;
        QStringList args;
        const char* environment; // QT_NO_EPOLL_DISPATCHER, null: not set
        bool epoll;
    };
    // A null environment leaves the variable unset. "0" must still give epoll, so the value is
    // read and not just checked for presence.
    const std::vector<Case> cases{
        {"by default", {}, nullptr, true},
        {"QT_NO_EPOLL_DISPATCHER=0", {}, "0", true},
        {"--no-epoll", {QStringLiteral("--no-epoll")}, nullptr, false},
        {"QT_NO_EPOLL_DISPATCHER=1", {}, "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The variable is removed first so that neither an earlier case nor a value copied from
        // the CI environment in SetUp leaks into this case.
        env.remove(QStringLiteral("QT_NO_EPOLL_DISPATCHER"));
        if (c.environment)
            env.insert(QStringLiteral("QT_NO_EPOLL_DISPATCHER"), QString::fromLatin1(c.environment));
        out.clear();
        // got is cleared because answerOneActualization reads the requests at fixed offsets 0 and
        // 15 of got.
        got.clear();
        ASSERT_NO_FATAL_FAILURE(start(QStringList{QStringLiteral("--no-history"),
                                                  QStringLiteral("--log-folder"),
                                                  QStringLiteral("none")} +
                                      c.args));
        connectStation();
        ASSERT_NO_FATAL_FAILURE(answerOneActualization());
        // With epoll the process holds its dispatcher's descriptor as well as the readiness group,
        // so more than one. Without it only the readiness group is left, exactly one.
        if (c.epoll)
            EXPECT_GT(epollDescriptors(service.processId()), 1);
        else
            EXPECT_EQ(epollDescriptors(service.processId()), 1);
        ASSERT_TRUE(stop());
        EXPECT_EQ(service.exitCode(), 0) << err.constData();
        // abort drops the old connection at once, so the next case's connectStation starts from an
        // unconnected socket.
        station.abort();
    }
}

TEST_F(Headless, AnUnusableHistoryFileIsSaidOnStandardOutputAndPollingGoesOn) {
    // 4096 bytes of 'x' form a file that exists but is not an SQLite database.
    const QString path = dir.filePath(QStringLiteral("notes.sqlite"));
    {
        QFile junk(path);
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(4096, 'x'));
    }
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--history"), path}));
    connectStation();
    // The path is escaped because a temporary folder's name may hold characters that are special
    // in a regular expression.
    const QRegularExpression said(
        QStringLiteral("\\d?\\d:\\d\\d:\\d\\d\\.\\d{3}: .*History file %1 cannot be used: "
                       "file is not a database.*\\. Brantle goes on polling without history\\.\n")
            .arg(QRegularExpression::escape(path)));
    // The file is tried on the history's own thread, so the line may come
    // a moment after the service started.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return said.match(QString::fromLatin1(out)).hasMatch(); }, 10000))
        << out.constData();
    // Polling still has to complete a full actualization after the history failed.
    ASSERT_NO_FATAL_FAILURE(answerOneActualization());
    ASSERT_TRUE(stop());
    EXPECT_EQ(service.exitCode(), 0);
    QFile junk(path);
    ASSERT_TRUE(junk.open(QIODevice::ReadOnly));
    // The service must not overwrite or repair a file it could not use.
    EXPECT_EQ(junk.readAll(), QByteArray(4096, 'x')) << "the file is left as it was";
}

TEST_F(Headless, PublishesAStationToAnMqttBrokerAndTakesItsCommands) {
    // The mosquitto library is set up before the test broker and watchers that use it are created.
    mosquitto_lib_init();
    mqtttest::Broker broker;
    ASSERT_TRUE(broker.start());
    mqtttest::Watcher watcher(broker.port());
    watcher.subscribe("brantle/e2e/#");

    ASSERT_NO_FATAL_FAILURE(
        start({QStringLiteral("--log-folder"), QStringLiteral("none"), QStringLiteral("--mqtt"),
               QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
               QStringLiteral("--mqtt-prefix"), QStringLiteral("brantle/e2e")}));
    connectStation();
    // "online" on the status topic shows the service is connected to the broker before any station
    // value is expected.
    ASSERT_TRUE(watcher.waitFor(QStringLiteral("brantle/e2e/status"), "online")) << out.constData();
    answerOneActualization();
    const QString topic = QStringLiteral("brantle/e2e/stations/1_127.0.0.1/");
    EXPECT_TRUE(watcher.waitFor(topic + QStringLiteral("X2"), "1")) << out.constData();
    EXPECT_TRUE(watcher.waitFor(topic + QStringLiteral("Y3"), "1"));

    watcher.publish(topic + QStringLiteral("Y0/set"), "1");
    // The first 30 bytes of got are the InGet and OutGet requests, 15 bytes each. The set command
    // frame is the next 16 bytes, so 46 bytes in all.
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() >= 46; }, 10000)) << out.constData();
    EXPECT_EQ(got.mid(30, 16), QByteArray("\x02"
                                          "0145"
                                          "01Y0000"
                                          "1"
                                          "77\x03"));
    // The station answers the set command with code "45" and no data; only after that does the
    // result topic report ok.
    station.write(Reply("", "45"));
    EXPECT_TRUE(watcher.waitFor(topic + QStringLiteral("Y0/result"), "{\"ok\":true,\"value\":1}"));
    EXPECT_TRUE(watcher.waitFor(topic + QStringLiteral("Y0"), "1"));

    ASSERT_TRUE(stop());
    EXPECT_EQ(service.exitCode(), 0);
    // After SIGTERM the status topic turns "offline", which the watcher still receives because it
    // stays subscribed.
    EXPECT_TRUE(watcher.waitFor(QStringLiteral("brantle/e2e/status"), "offline"));
    EXPECT_TRUE(out.contains("MQTT: switch Y0 of station 1_127.0.0.1 to 1")) << out.constData();

    // What the broker keeps after the stop, as a newcomer sees it: the
    // station's state says it is no longer connected.
    mqtttest::Watcher newcomer(broker.port());
    // A newcomer subscribing after the stop receives only retained messages, so what it sees is
    // what the broker kept.
    newcomer.subscribe("brantle/e2e/stations/+/state");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !newcomer.on(topic + QStringLiteral("state")).empty(); }))
        << "no retained state";
    // back() takes the latest retained state in case more than one arrived.
    const QByteArray state = newcomer.on(topic + QStringLiteral("state")).back().payload;
    EXPECT_TRUE(state.contains("\"connected\":false")) << state.constData();
}

TEST_F(Headless, PollsAStationOnASerialLine) {
    serialtest::PtyStation far;
    // Inputs 1010 and output 1 switched on are what the serial history below expects: X 1,0,1,0
    // and Y 0,1,0,0.
    far.station.setInputs({true, false, true, false});
    far.station.setOutput(1, true);
    const QString device = far.pty.slavePath();
    const QString logs = dir.filePath(QStringLiteral("logs"));
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--serial"), device, QStringLiteral("--baud"),
                                   QStringLiteral("38400"), QStringLiteral("--log-folder"), logs}));
    // Its lines carry the device where TCP stations' carry their address.
    auto said = [&](const QString& text) {
        // Matches a line carrying the device in brackets, then anything, then text at the line
        // end. Both parts are escaped because device paths and the messages contain regex
        // characters.
        return QRegularExpression(
                   QStringLiteral("\\[%1\\] .*%2\n")
                       .arg(QRegularExpression::escape(device), QRegularExpression::escape(text)))
            .match(QString::fromLatin1(out))
            .hasMatch();
    };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return said(QStringLiteral("OutGet: Finished successfully")); }, 10000))
        << out.constData() << err.constData();
    EXPECT_TRUE(said(QStringLiteral("Serial port %1 at 38400 Bd opened.").arg(device)));
    // Reading the attributes of the pty's slave end shows the baud rate that the service set on
    // the line.
    termios t{};
    ASSERT_EQ(::tcgetattr(far.pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B38400));

    ASSERT_TRUE(stop());
    EXPECT_EQ(service.exitCode(), 0) << err.constData();
    EXPECT_TRUE(said(QStringLiteral("Serial port %1 at 38400 Bd closed.").arg(device)))
        << out.constData();
    const QString continuous = continuousLog(logs);
    EXPECT_TRUE(continuous.contains(QRegularExpression(
        QRegularExpression::escape(device) + QStringLiteral(" .*InGet: Finished successfully"))))
        << continuous.toStdString();
    // The key of a line station is its number and its device, made one topic level.
    QString key = QStringLiteral("1_") + device;
    // Slashes become underscores so the key is one topic level: a device /dev/pts/3 would give the
    // key 1__dev_pts_3.
    key.replace(u'/', u'_');
    EXPECT_EQ(
        historyOf(dir.filePath(QStringLiteral(".local/share/Lum/Brantle/history.sqlite")), key),
        QStringLiteral("connected  -1,input X0 1,input X1 0,input X2 1,input X3 0,"
                       "output Y0 0,output Y1 1,output Y2 0,output Y3 0,disconnected  -1"));
}

// As log rotation has it: the files are moved away, SIGHUP, and the service
// writes on into new files by the old names.
TEST_F(Headless, ReopensItsLogFilesOnSighupAndGoesOn) {
    const QString logPath = dir.filePath(QStringLiteral("brantle.log"));
    const QString logs = dir.filePath(QStringLiteral("logs"));
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--log"), logPath, QStringLiteral("--log-folder"),
                                   logs, QStringLiteral("--no-history")}));
    // The test waits until the continuous log has been written, so there is a file to move before
    // the signal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !continuousLog(logs).isEmpty(); }, 5000));
    // Renaming does not touch the service's open descriptor: until it reopens, it keeps writing
    // into the file now named .1.
    ASSERT_TRUE(QFile::rename(logPath, logPath + QStringLiteral(".1")));
    const QDir folder(logs);
    for (const QString& name : folder.entryList({QStringLiteral("brantle_*.log")}, QDir::Files))
        ASSERT_TRUE(
            QFile::rename(folder.filePath(name), folder.filePath(name + QStringLiteral(".1"))));

    // SIGHUP tells the service to reopen its log files under their configured names.
    ASSERT_EQ(::kill(pid_t(service.processId()), SIGHUP), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return out.contains("Log files reopened."); }, 5000))
        << out.constData() << err.constData();
    // The station connects only after the reopen, so its poll lines belong in the new files only.
    // That is why the moved file must hold no InGet line and the new continuous log no start line.
    connectStation();
    ASSERT_NO_FATAL_FAILURE(answerOneActualization());
    EXPECT_EQ(service.state(), QProcess::Running);

    const QByteArray reopened = contents(logPath);
    EXPECT_TRUE(reopened.startsWith("\r\n\r\n"));
    EXPECT_TRUE(reopened.contains("Log files reopened.")) << reopened.constData();
    EXPECT_TRUE(reopened.contains("OutGet: Finished successfully")) << reopened.constData();
    const QByteArray moved = contents(logPath + QStringLiteral(".1"));
    EXPECT_TRUE(moved.contains("started successfully")) << moved.constData();
    EXPECT_FALSE(moved.contains("InGet"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return continuousLog(logs).contains(QStringLiteral("OutGet: Finished successfully"));
        },
        5000))
        << continuousLog(logs).toStdString();
    EXPECT_FALSE(continuousLog(logs).contains(QStringLiteral("started successfully")));

    ASSERT_TRUE(stop());
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_TRUE(contents(logPath).endsWith("Service stopped.\r\n"));
}

// --listen :: takes IPv6 stations only; the simulator reaches it at ::1, and
// the station is keyed, logged and stored without colons in its key.
TEST_F(Headless, ListensOnTheGivenAddressAndPollsTheSimulatorOverIpv6) {
    const QString history = dir.filePath(QStringLiteral("history.sqlite"));
    // Listening on "::" is expected to accept IPv6 only, which the IPv4 attempt below checks.
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--listen"), QStringLiteral("::"),
                                   QStringLiteral("--history"), history}));
    QTcpSocket ipv4;
    ipv4.connectToHost(QHostAddress::LocalHost, port);
    // The IPv4 loopback connect must fail within 2 s; a success would mean the service listens on
    // both families.
    EXPECT_FALSE(ipv4.waitForConnected(2000)) << "IPv4 is not listened on";

    QProcess sim;
    QByteArray simOut;
    QObject::connect(&sim, &QProcess::readyReadStandardOutput,
                     [&] { simOut += sim.readAllStandardOutput(); });
    sim.setStandardInputFile(QProcess::nullDevice());
    // The simulator reports inputs 1010 and connects over IPv6 loopback to the service's port.
    sim.start(QStringLiteral(BRANTLE_PLC_SIM),
              {QStringLiteral("--host"), QStringLiteral("[::1]"), QStringLiteral("--port"),
               QString::number(port), QStringLiteral("--inputs"), QStringLiteral("1010")});
    ASSERT_TRUE(sim.waitForStarted());
    const bool polled =
        QTest::qWaitFor([&] { return out.contains("OutGet: Finished successfully"); }, 15000);
    // The simulator is stopped before the assertion, so a failed poll does not leave it running.
    sim.terminate();
    sim.waitForFinished(5000);
    ASSERT_TRUE(polled) << out.constData() << simOut.constData();
    EXPECT_TRUE(out.contains("Connected from ::1:")) << out.constData();
    EXPECT_TRUE(QString::fromLatin1(out).contains(
        QRegularExpression(QStringLiteral("\\[\\[::1\\]:\\d+\\] .*InGet: Finished successfully"))))
        << out.constData();

    ASSERT_TRUE(stop());
    EXPECT_EQ(service.exitCode(), 0) << err.constData();
    // The station key replaces the colons of "::1" with dashes, so "1_::1" becomes "1_--1".
    EXPECT_EQ(historyOf(history, QStringLiteral("1_--1")),
              QStringLiteral("connected  -1,input X0 1,input X1 0,input X2 1,"
                             "input X3 0,output Y0 0,output Y1 0,output Y2 0,"
                             "output Y3 0,disconnected  -1"));
}

TEST_F(Headless, AnAddressAndPortItCannotListenOnAreExplainedAndEndItWithCode1) {
    QTcpServer taken;
    // Occupying a port on every IPv4 address makes a later listen on that port fail for any
    // address.
    ASSERT_TRUE(taken.listen(QHostAddress::AnyIPv4));
    const QString takenPort = QString::number(taken.serverPort());
    const QString freePort = QString::number(testsupport::FreePort());
    const struct {
        QStringList args;
        QString line;
    } cases[] = {
        // Every address, IPv6 too, includes the IPv4 port in use.
        {{QStringLiteral("--port"), takenPort},
         QStringLiteral("TCP server on port %1 FAILED. Address already in use.\n").arg(takenPort)},
        // An address of no interface of this machine (TEST-NET-1).
        {{QStringLiteral("--port"), freePort, QStringLiteral("--listen"),
          QStringLiteral("192.0.2.1")},
         QStringLiteral("TCP server on port %1 FAILED. Cannot assign requested address.\n")
             .arg(freePort)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        out.clear();
        // launch is used and not start, because start would wait for a listen line that never
        // comes.
        ASSERT_NO_FATAL_FAILURE(launch(c.args + QStringList{QStringLiteral("--no-history"),
                                                            QStringLiteral("--log-folder"),
                                                            QStringLiteral("none")}));
        ASSERT_TRUE(service.waitForFinished(10000));
        // Output still buffered when the process ended is read here, since the readyRead handler
        // may not have seen it.
        out += service.readAllStandardOutput();
        EXPECT_EQ(service.exitCode(), 1);
        EXPECT_TRUE(out.contains(c.line.toLatin1())) << out.constData();
    }
}

// A log file is extra output: the service says why it has none and polls on.
TEST_F(Headless, ALogFileThatCannotBeWrittenIsExplainedAndPollingGoesOn) {
    const QString logPath = dir.filePath(QStringLiteral("missing/brantle.log"));
    ASSERT_NO_FATAL_FAILURE(
        start({QStringLiteral("--log"), logPath, QStringLiteral("--no-history")}));
    // This is checked right after start, so the log-file message must come out before the listen
    // line.
    EXPECT_TRUE(out.contains(QStringLiteral("Log file %1 cannot be written: No such file or "
                                            "directory. Brantle goes on without it.\n")
                                 .arg(logPath)
                                 .toLatin1()))
        << out.constData();
    connectStation();
    ASSERT_NO_FATAL_FAILURE(answerOneActualization());
    ASSERT_TRUE(stop());
    EXPECT_EQ(service.exitCode(), 0);
}

// Without HOME, Qt's data folder would be at the file-system root.
TEST_F(Headless, WithoutHomeWritesIntoTheStateDirectoryOrRefuses) {
    // Each case runs without HOME. A case with no files is expected to be refused with code 1.
    struct Case {
        const char* name;
        bool stateDirectory;
        QStringList args;
        // Files that the run leaves, below dir; none when it is refused.
        QStringList files;
    };
    const QString own = dir.filePath(QStringLiteral("own.sqlite"));
    const Case cases[] = {
        {"state directory",
         true,
         {},
         {QStringLiteral("state/history.sqlite"), QStringLiteral("state/logs")}},
        {"neither", false, {}, {}},
        {"places named",
         false,
         {QStringLiteral("--history"), own, QStringLiteral("--log-folder"), QStringLiteral("none")},
         {QStringLiteral("own.sqlite")}},
    };
    // SetUp put HOME into env, so it is removed once here for every case.
    env.remove(QStringLiteral("HOME"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.clear();
        err.clear();
        // STATE_DIRECTORY is cleared each pass and set only in the case that asks for it, so it
        // never carries over.
        env.remove(QStringLiteral("STATE_DIRECTORY"));
        if (c.stateDirectory) {
            ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("state")));
            env.insert(QStringLiteral("STATE_DIRECTORY"), dir.filePath(QStringLiteral("state")));
        }
        // An empty file list marks the refused case: the service must end on its own with code 1
        // and print nothing on standard output.
        if (c.files.isEmpty()) {
            ASSERT_NO_FATAL_FAILURE(
                launch({QStringLiteral("--port"), QString::number(testsupport::FreePort())}));
            ASSERT_TRUE(service.waitForFinished(5000)) << out.constData();
            err += service.readAllStandardError();
            EXPECT_EQ(service.exitCode(), 1);
            EXPECT_TRUE(err.contains("neither HOME nor STATE_DIRECTORY is set")) << err.constData();
            EXPECT_TRUE(out.isEmpty()) << out.constData();
            continue;
        }
        // With both the history file and the log folder named, the service needs no data folder
        // and starts even without HOME and STATE_DIRECTORY.
        ASSERT_NO_FATAL_FAILURE(start(c.args));
        ASSERT_TRUE(stop());
        EXPECT_EQ(service.exitCode(), 0) << err.constData();
        for (const QString& file : c.files)
            EXPECT_TRUE(QFile::exists(dir.filePath(file))) << file.toStdString();
    }
}

} // namespace
