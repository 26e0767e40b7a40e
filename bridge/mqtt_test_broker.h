#pragma once

// A real Mosquitto broker for tests, started on a free loopback port with a
// generated configuration, and a plain client of the library that watches it.

#include "hanging_listener.h"
#include "free_port.h"

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace mqtttest {

inline QString findMosquitto() {
    QString path = QStandardPaths::findExecutable(QStringLiteral("mosquitto"));
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(QStringLiteral("mosquitto"),
                                              {QStringLiteral("/usr/sbin")});
    return path;
}

// A real broker on a free loopback port with a generated configuration.
class Broker {
public:
    explicit Broker(const QByteArray& extraConfig = {})
        : m_port(testsupport::FreePort()), m_extra(extraConfig) {}
    ~Broker() { stop(); }

    int port() const { return m_port; }
    QString dir() const { return m_dir.path(); }
    // Keeps retained messages in its folder across a stop and a start.
    void setPersistent(bool on) { m_persistent = on; }

    bool start() {
        const QString conf = m_dir.filePath(QStringLiteral("mosquitto.conf"));
        QFile f(conf);
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write("listener " + QByteArray::number(m_port) + " 127.0.0.1\n");
        if (m_persistent)
            f.write("persistence true\npersistence_location " + QFile::encodeName(m_dir.path()) +
                    "/\n");
        else
            f.write("persistence false\n");
        // Started as root the broker would switch to its own user, which cannot
        // read the files of this test's private folder.
        if (geteuid() == 0)
            f.write("user root\n");
        f.write(m_extra.isEmpty() ? QByteArray("allow_anonymous true\n") : m_extra);
        f.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(findMosquitto(), {QStringLiteral("-c"), conf});
        if (!m_process.waitForStarted(5000))
            return false;
        return QTest::qWaitFor(
            [&] {
                QTcpSocket s;
                s.connectToHost(QHostAddress::LocalHost, quint16(m_port));
                return s.waitForConnected(100);
            },
            5000);
    }
    void stop() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(1000);
    }

private:
    QTemporaryDir m_dir;
    int m_port;
    QByteArray m_extra;
    bool m_persistent = false;
    QProcess m_process;
};

using testsupport::HangingListener;

// A plain client of the library on its own loop thread, standing for a
// dashboard or SCADA system.
class Watcher {
public:
    struct Message {
        QString topic;
        QByteArray payload;
        bool retained;
    };

    explicit Watcher(int port) {
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(
            m_mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto* w = static_cast<Watcher*>(self);
                std::lock_guard lock(w->m_mutex);
                w->m_messages.push_back(
                    {QString::fromUtf8(m->topic),
                     QByteArray(static_cast<const char*>(m->payload), m->payloadlen), m->retain});
            });
        mosquitto_connect_callback_set(m_mosq, [](mosquitto*, void* self, int rc) {
            static_cast<Watcher*>(self)->m_connected = rc == 0;
        });
        mosquitto_connect(m_mosq, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_mosq);
        if (!QTest::qWaitFor([&] { return m_connected.load(); }, 5000))
            ADD_FAILURE() << "the watcher could not connect to the broker";
    }
    ~Watcher() {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    void subscribe(const char* filter) {
        mosquitto_subscribe(m_mosq, nullptr, filter, 1);
        QTest::qWait(100);
    }
    void publish(const QString& topic, const QByteArray& payload, bool retain = false) {
        mosquitto_publish(m_mosq, nullptr, topic.toUtf8().constData(), int(payload.size()),
                          payload.constData(), 1, retain);
    }
    // The newest payload seen on each topic: what the broker keeps, for a
    // watcher subscribed before the retained topics were set or cleared.
    QHash<QString, QByteArray> latest() {
        QHash<QString, QByteArray> out;
        for (const auto& m : messages())
            out.insert(m.topic, m.payload);
        return out;
    }
    std::vector<Message> messages() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    std::vector<Message> on(const QString& topic) {
        std::vector<Message> found;
        for (auto& m : messages())
            if (m.topic == topic)
                found.push_back(m);
        return found;
    }
    bool waitFor(const QString& topic, const QByteArray& payload, int ms = 5000) {
        return QTest::qWaitFor(
            [&] {
                for (auto& m : on(topic))
                    if (m.payload == payload)
                        return true;
                return false;
            },
            ms);
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_messages.clear();
    }
    bool connected() const { return m_connected; }

private:
    mosquitto* m_mosq = nullptr;
    std::mutex m_mutex;
    std::vector<Message> m_messages;
    std::atomic<bool> m_connected{false};
};

} // namespace mqtttest
