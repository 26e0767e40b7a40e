/*
 * Runs a mosquitto broker for a benchmark. start() picks a free port, writes a config into a
 * temporary directory, launches the broker and polls the port until it accepts a connection. The
 * destructor stops the process. port() returns 0 until start() has run.
 */
#pragma once

// A mosquitto broker of the benchmark's own, on a free loopback port,
// without persistence and with no limit on queued messages.

#include "free_port.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <unistd.h>

namespace benchsupport {

class Broker {
public:
    bool start() {
        m_port = testsupport::FreePort();
        QFile conf(m_dir.filePath(QStringLiteral("mosquitto.conf")));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        conf.write("listener " + QByteArray::number(m_port) +
                   " 127.0.0.1\npersistence false\nallow_anonymous true\n"
                   "max_queued_messages 0\n");
        if (geteuid() == 0)
            conf.write("user root\n");
        conf.close();
        // With a list of paths given, the search looks only in /usr/sbin.
        const QString exe = QStandardPaths::findExecutable(QStringLiteral("mosquitto"),
                                                           {QStringLiteral("/usr/sbin")});
        m_process.start(exe, {QStringLiteral("-c"), conf.fileName()});
        if (!m_process.waitForStarted(5000))
            return false;
        // Up to 100 tries, each a connect of at most 100 ms and a 50 ms pause, gives the listener
        // about 15 s at most to come up.
        for (int i = 0; i < 100; ++i) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, quint16(m_port));
            if (s.waitForConnected(100))
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    ~Broker() {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    int port() const { return m_port; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
};

} // namespace benchsupport
