#pragma once

// The service as the operator starts it, for tests: the built program as a
// separate process with no display and almost no environment, HOME in a
// temporary folder, and a TCP station played by the test.

#include "free_port.h"
#include "station_frames.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace headlesstest {

inline QByteArray Reply(const char* data, const char* code = "44") {
    return stationframes::Reply(code, data);
}

class Headless : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        env.insert(QStringLiteral("PATH"),
                   QProcessEnvironment::systemEnvironment().value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("HOME"), dir.path());
        // CI runs the suite once more on Qt's event dispatcher; the service
        // goes with it.
        const QString dispatcher = QStringLiteral("QT_NO_EPOLL_DISPATCHER");
        if (QProcessEnvironment::systemEnvironment().contains(dispatcher))
            env.insert(dispatcher, QProcessEnvironment::systemEnvironment().value(dispatcher));
        QObject::connect(&service, &QProcess::readyReadStandardOutput,
                         [this] { out += service.readAllStandardOutput(); });
        QObject::connect(&service, &QProcess::readyReadStandardError,
                         [this] { err += service.readAllStandardError(); });
        QObject::connect(&station, &QTcpSocket::readyRead, [this] { got += station.readAll(); });
    }
    void TearDown() override {
        if (service.state() != QProcess::NotRunning) {
            service.kill();
            service.waitForFinished(5000);
        }
    }
    // Starts the service on a free port with args in env, and waits for it
    // to listen.
    void start(const QStringList& args) {
        const quint16 freePort = testsupport::FreePort();
        ASSERT_NE(freePort, 0);
        launch(QStringList{QStringLiteral("--port"), QString::number(freePort)} + args);
        const QRegularExpression started(
            QStringLiteral("TCP server on port (\\d+) started successfully\\."));
        QRegularExpressionMatch m;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (m = started.match(QString::fromLatin1(out))).hasMatch(); }, 10000))
            << out.constData() << err.constData();
        port = quint16(m.captured(1).toUInt());
    }
    // Starts the service with args as they are, and every frame on its
    // standard output: the tests follow the exchanges there.
    void launch(const QStringList& args) {
        service.setProcessEnvironment(env);
        service.start(QStringLiteral(BRANTLE_EXECUTABLE),
                      QStringList{QStringLiteral("--headless"), QStringLiteral("--traffic")} + args);
        ASSERT_TRUE(service.waitForStarted());
    }
    void connectStation() { station.connectToHost(QStringLiteral("127.0.0.1"), port); }
    // One actualization: inputs 1010, outputs 0011.
    void answerOneActualization() {
        ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() >= 15; }, 10000));
        EXPECT_EQ(got.left(15), stationframes::InGetRequest);
        station.write(Reply("1010"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() >= 30; }, 10000));
        EXPECT_EQ(got.mid(15, 15), stationframes::OutGetRequest);
        station.write(Reply("0011"));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return out.contains("OutGet: Finished successfully"); }, 10000))
            << out.constData();
    }
    // SIGTERM; true when the service ended within timeoutMs.
    bool stop(int timeoutMs = 10000) {
        service.terminate();
        const bool ended = service.waitForFinished(timeoutMs);
        out += service.readAllStandardOutput();
        err += service.readAllStandardError();
        return ended;
    }

    QTemporaryDir dir;
    QProcessEnvironment env;
    QProcess service;
    QByteArray out;
    QByteArray err;
    quint16 port = 0;
    QTcpSocket station;
    QByteArray got;
};

} // namespace headlesstest
