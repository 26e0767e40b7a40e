#pragma once

#include "paced_output.h"
#include "simulated_station.h"

#include <QList>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

namespace plcsim {

// The station's modem: keeps a TCP connection to the server open, hands what
// arrives to the station and writes the station's answers back, each piece at
// the time the station asked for. Connection failures and drops are retried
// after a pause unless reconnecting is switched off.
class StationClient : public QObject {
    Q_OBJECT
public:
    explicit StationClient(SimulatedStation& station, QObject* parent = nullptr);
    ~StationClient() override;

    void setReconnect(bool on) { m_reconnect = on; }
    // Sent first on every connection, before any answer (a modem's "ID:4711\r\n").
    void setGreeting(const QByteArray& greeting) { m_greeting = greeting; }
    void setRetryInterval(int ms) { m_retryTimer.setInterval(ms); }
    // A connection attempt that neither succeeds nor fails within this time is
    // given up and counts as failed (for unreachable hosts).
    void setConnectTimeout(int ms) { m_connectTimer.setInterval(ms); }

    void start(const QString& host, quint16 port);
    // Closes the connection for good; finished() is not emitted.
    void stop();

    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    QString stateText() const;
    // Answer pieces still waiting for their moment.
    qsizetype pendingWrites() const { return m_output.size(); }

signals:
    void connected();
    void disconnected();
    // With reconnecting off: the one connection failed or has ended.
    void finished();
    void received(const QByteArray& bytes);
    void sent(const QByteArray& bytes);
    // Connection events worth showing to the user.
    void note(const QString& text);

private:
    void writeChunk(const QByteArray& bytes);
    void connectNow();
    void onStateChanged(QAbstractSocket::SocketState state);
    void onReadyRead();

    SimulatedStation& m_station;
    QTcpSocket m_socket;
    QTimer m_retryTimer;
    QTimer m_connectTimer;
    PacedOutput m_output{[this](const QByteArray& bytes) { writeChunk(bytes); }};
    QString m_lastFailure; // of the last failed attempt, to report it once
    QString m_host;
    quint16 m_port = 0;
    bool m_running = false;
    bool m_reconnect = true;
    QByteArray m_greeting;
    bool m_wasConnected = false;
};

} // namespace plcsim
