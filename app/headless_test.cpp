// The service as the operator starts it: a separate process with no display
// and almost no environment, a station polled, then SIGTERM.

#include "bridge/mqtt_test_broker.h"
#include "history/history_store.h"

#include "tests/support/station_frames.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <limits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using stationframes::InGetRequest;
using stationframes::OutGetRequest;

// A port the service can listen on: the command line takes ports from 1 on,
// so one is borrowed from the system. Bound without SO_REUSEADDR (which
// QTcpServer sets), so that a port still held by a closed connection of this
// process is not handed out.
quint16 freeServicePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

QByteArray reply(const char* data, const char* code = "44") {
    return stationframes::Reply(code, data);
}

// The service as a process in an almost empty environment, HOME in a
// temporary folder, and one station played by the test.
class Headless : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        QProcessEnvironment env;
        const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PATH"), system.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("HOME"), dir.path());
        service.setProcessEnvironment(env);
        QObject::connect(&service, &QProcess::readyReadStandardOutput,
                         [this] { out += service.readAllStandardOutput(); });
        QObject::connect(&station, &QTcpSocket::readyRead, [this] { got += station.readAll(); });
    }
    void TearDown() override {
        if (service.state() != QProcess::NotRunning) {
            service.kill();
            service.waitForFinished(5000);
        }
    }
    // Starts the service with args and connects the station to it.
    void start(const QStringList& args) {
        const quint16 freePort = freeServicePort();
        ASSERT_NE(freePort, 0);
        service.start(QStringLiteral(BRANTLE_EXECUTABLE),
                      QStringList{QStringLiteral("--headless"), QStringLiteral("--port"),
                                  QString::number(freePort)} +
                          args);
        ASSERT_TRUE(service.waitForStarted());

        const QRegularExpression started(
            QStringLiteral("TCP server on port (\\d+) started successfully\\."));
        QRegularExpressionMatch m;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (m = started.match(QString::fromLatin1(out))).hasMatch(); }, 10000))
            << out.constData() << service.readAllStandardError().constData();
        station.connectToHost(QStringLiteral("127.0.0.1"), quint16(m.captured(1).toUInt()));
    }
    // One actualization: inputs 1010, outputs 0011.
    void answerOneActualization() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() >= 15; }, 10000));
        EXPECT_EQ(got.left(15), InGetRequest);
        station.write(reply("1010"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() >= 30; }, 10000));
        EXPECT_EQ(got.mid(15, 15), OutGetRequest);
        station.write(reply("0011"));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return out.contains("OutGet: Finished successfully"); }, 10000))
            << out.constData();
    }

    QTemporaryDir dir;
    QProcess service;
    QByteArray out;
    QTcpSocket station;
    QByteArray got;
};

TEST_F(Headless, PollsAStationAndStopsCleanlyOnSigterm) {
    const QString logPath = dir.filePath(QStringLiteral("brantle.log"));
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--log"), logPath}));
    ASSERT_NO_FATAL_FAILURE(answerOneActualization());

    service.terminate(); // SIGTERM
    ASSERT_TRUE(service.waitForFinished(10000));
    out += service.readAllStandardOutput();
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0) << service.readAllStandardError().constData();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return station.state() == QAbstractSocket::UnconnectedState; }, 5000))
        << "the station is closed by the service";

    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    // One time header per line, CR LF line ends, every step of the poll, the
    // station's removal and the last line.
    const QRegularExpression line(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d: "));
    const QList<QByteArray> lines = text.split('\n');
    int stamped = 0;
    for (const QByteArray& l : lines)
        stamped += line.match(QString::fromLatin1(l)).hasMatch();
    EXPECT_GE(stamped, 8) << text.constData();
    EXPECT_TRUE(text.startsWith("\r\n\r\n"));
    for (const char* expected : {"InGet: Command begin", "InGet: Finished successfully",
                                 "OutGet: Finished successfully", "op=Remove", "Service stopped."})
        EXPECT_TRUE(text.contains(expected)) << expected;
    EXPECT_TRUE(text.endsWith("Service stopped.\r\n"));
    EXPECT_TRUE(out.contains("Service stopped.\n"));

    // The continuous log is on by default, in the user's data folder.
    const QDir logs(dir.filePath(QStringLiteral(".local/share/Lum/Brantle/logs")));
    const QStringList files = logs.entryList({QStringLiteral("brantle_*.log")}, QDir::Files);
    ASSERT_EQ(files.size(), 1) << logs.path().toStdString();
    QFile continuous(logs.filePath(files.first()));
    ASSERT_TRUE(continuous.open(QIODevice::ReadOnly));
    const QString all = QString::fromLatin1(continuous.readAll());
    EXPECT_TRUE(all.contains(
        QRegularExpression(QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "
                                          "127\\.0\\.0\\.1:\\d+ .*InGet: Finished successfully"))))
        << all.toStdString();
    EXPECT_TRUE(all.trimmed().endsWith(QStringLiteral("Service stopped."))) << all.toStdString();

    // The station history is on by default, in the user's data folder, and
    // holds the whole visit once the service has stopped.
    const QString history = dir.filePath(QStringLiteral(".local/share/Lum/Brantle/history.sqlite"));
    QString error;
    const QList<history::Event> events = history::HistoryStore::Read(
        history, QStringLiteral("1_127.0.0.1"), 0, std::numeric_limits<qint64>::max(), &error);
    QStringList kinds;
    for (const history::Event& e : events)
        kinds.append(history::EventKindName(e.kind) + u' ' + e.element + u' ' +
                     QString::number(e.value));
    EXPECT_EQ(kinds.join(u','), QStringLiteral("connected  -1,input X0 1,input X1 0,input X2 1,"
                                               "input X3 0,output Y0 0,output Y1 0,output Y2 1,"
                                               "output Y3 1,disconnected  -1"))
        << error.toStdString();
}

TEST_F(Headless, AnUnusableHistoryFileIsSaidOnStandardOutputAndPollingGoesOn) {
    const QString path = dir.filePath(QStringLiteral("notes.sqlite"));
    {
        QFile junk(path);
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(4096, 'x'));
    }
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--history"), path}));
    const QRegularExpression said(
        QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d{3}: .*History file %1 cannot be used: "
                       "file is not a database.*\\. Brantle goes on polling without history\\.\n")
            .arg(QRegularExpression::escape(path)));
    EXPECT_TRUE(said.match(QString::fromLatin1(out)).hasMatch()) << out.constData();
    ASSERT_NO_FATAL_FAILURE(answerOneActualization());
    service.terminate();
    ASSERT_TRUE(service.waitForFinished(10000));
    EXPECT_EQ(service.exitCode(), 0);
    QFile junk(path);
    ASSERT_TRUE(junk.open(QIODevice::ReadOnly));
    EXPECT_EQ(junk.readAll(), QByteArray(4096, 'x')) << "the file is left as it was";
}

TEST_F(Headless, PublishesAStationToAnMqttBrokerAndTakesItsCommands) {
    mosquitto_lib_init();
    mqtttest::Broker broker;
    ASSERT_TRUE(broker.start());
    mqtttest::Watcher watcher(broker.port());
    watcher.subscribe("brantle/e2e/#");

    start({QStringLiteral("--log-folder"), QStringLiteral("none"), QStringLiteral("--mqtt"),
           QStringLiteral("mqtt://127.0.0.1:%1").arg(broker.port()),
           QStringLiteral("--mqtt-prefix"), QStringLiteral("brantle/e2e")});
    ASSERT_TRUE(watcher.waitFor(QStringLiteral("brantle/e2e/status"), "online")) << out.constData();
    answerOneActualization();
    const QString topic = QStringLiteral("brantle/e2e/stations/1_127.0.0.1/");
    EXPECT_TRUE(watcher.waitFor(topic + QStringLiteral("X2"), "1")) << out.constData();
    EXPECT_TRUE(watcher.waitFor(topic + QStringLiteral("Y3"), "1"));

    watcher.publish(topic + QStringLiteral("Y0/set"), "1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() >= 46; }, 10000)) << out.constData();
    EXPECT_EQ(got.mid(30, 16), QByteArray("\x02"
                                          "0145"
                                          "01Y0000"
                                          "1"
                                          "77\x03"));
    station.write(reply("", "45"));
    EXPECT_TRUE(watcher.waitFor(topic + QStringLiteral("Y0/result"), "{\"ok\":true,\"value\":1}"));
    EXPECT_TRUE(watcher.waitFor(topic + QStringLiteral("Y0"), "1"));

    service.terminate();
    ASSERT_TRUE(service.waitForFinished(10000));
    EXPECT_EQ(service.exitCode(), 0);
    EXPECT_TRUE(watcher.waitFor(QStringLiteral("brantle/e2e/status"), "offline"));
    out += service.readAllStandardOutput();
    EXPECT_TRUE(out.contains("MQTT: switch Y0 of station 1_127.0.0.1 to 1")) << out.constData();
}

TEST_F(Headless, EndsSoonOnSigtermWhileItsBrokerDoesNotAnswer) {
    mqtttest::HangingListener hanging;
    ASSERT_TRUE(hanging.hangs());
    ASSERT_NO_FATAL_FAILURE(
        start({QStringLiteral("--log-folder"), QStringLiteral("none"), QStringLiteral("--mqtt"),
               QStringLiteral("mqtt://127.0.0.1:%1").arg(hanging.port())}));
    ASSERT_NO_FATAL_FAILURE(answerOneActualization());
    ASSERT_TRUE(out.contains("MQTT bridge connecting")) << out.constData();

    QElapsedTimer elapsed;
    elapsed.start();
    service.terminate();
    ASSERT_TRUE(service.waitForFinished(5000))
        << "the bridge's connection attempt holds nothing up";
    EXPECT_LT(elapsed.elapsed(), 5000);
    EXPECT_EQ(service.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service.exitCode(), 0);
    out += service.readAllStandardOutput();
    EXPECT_TRUE(out.contains("Service stopped.")) << out.constData();
}

} // namespace
