/*
 * Connects a SimulatedStation to a TCP server. start() records the address and calls connectNow();
 * after that, the socket's stateChanged signal drives onStateChanged(). Each readyRead hands the
 * bytes to the station, whose timed reply chunks go to PacedOutput, which later writes each one
 * through writeChunk(). A single-shot connect timer aborts attempts that hang, and a single-shot
 * retry timer calls connectNow() again after a failure or a drop while reconnecting is on. stop()
 * clears m_running first, so the Unconnected state that follows neither retries nor emits
 * finished().
 */
#include "station_client.h"

namespace plcsim {

StationClient::StationClient(SimulatedStation& station, QObject* parent)
    : QObject(parent), m_station(station) {
    // Defaults: retry 1000 ms after a failure and give up on an attempt after 5000 ms; the setters
    // change both.
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(1000);
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(5000);

    connect(&m_retryTimer, &QTimer::timeout, this, &StationClient::connectNow);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        if (m_socket.state() != QAbstractSocket::ConnectedState) {
            emit note(QStringLiteral("no answer from %1:%2 within %3 ms")
                          .arg(m_host)
                          .arg(m_port)
                          .arg(m_connectTimer.interval()));
            // abort() takes the socket to UnconnectedState, so onStateChanged() reports this like
            // any failed attempt and schedules the retry.
            m_socket.abort();
        }
    });
    connect(&m_socket, &QAbstractSocket::stateChanged, this, &StationClient::onStateChanged);
    connect(&m_socket, &QIODevice::readyRead, this, &StationClient::onReadyRead);
}

StationClient::~StationClient() {
    // The socket outlives the timers as a member; without this its own
    // destructor could report a state change into a half-destroyed client.
    stop();
    m_socket.disconnect(this);
}

void StationClient::start(const QString& host, quint16 port) {
    m_host = host;
    m_port = port;
    m_running = true;
    connectNow();
}

void StationClient::stop() {
    m_running = false;
    m_retryTimer.stop();
    m_connectTimer.stop();
    // Pending pieces are cleared before the abort, so the Unconnected handler finds none to report
    // as dropped.
    m_output.clear();
    m_socket.abort();
}

QString StationClient::stateText() const {
    switch (m_socket.state()) {
    case QAbstractSocket::ConnectedState:
        return QStringLiteral("connected to %1:%2 from port %3")
            .arg(m_host)
            .arg(m_port)
            .arg(m_socket.localPort());
    case QAbstractSocket::HostLookupState:
    case QAbstractSocket::ConnectingState:
        return QStringLiteral("connecting to %1:%2").arg(m_host).arg(m_port);
    default:
        return m_running && m_retryTimer.isActive()
                   ? QStringLiteral("not connected, retrying %1:%2").arg(m_host).arg(m_port)
                   : QStringLiteral("not connected");
    }
}

void StationClient::connectNow() {
    // Both start() and the retry timer land here; a stopped client, or a socket that is still
    // connecting or already connected, is left alone.
    if (!m_running || m_socket.state() != QAbstractSocket::UnconnectedState)
        return;
    // Reset so that a failure of this attempt is reported as "cannot connect" rather than
    // "connection lost".
    m_wasConnected = false;
    m_connectTimer.start();
    m_socket.connectToHost(m_host, m_port);
}

void StationClient::onStateChanged(QAbstractSocket::SocketState state) {
    if (state == QAbstractSocket::ConnectedState) {
        m_connectTimer.stop();
        m_wasConnected = true;
        // A frame half-received on the previous connection must not be
        // completed by bytes of this one.
        m_station.resetReceiver();
        if (!m_greeting.isEmpty()) {
            m_socket.write(m_greeting);
            emit sent(m_greeting);
        }
        emit note(stateText());
        emit connected();
        return;
    }
    if (state != QAbstractSocket::UnconnectedState)
        return;

    m_connectTimer.stop();
    if (const qsizetype dropped = m_output.clear())
        emit note(QStringLiteral("%1 unsent answer piece(s) dropped").arg(dropped));
    if (!m_running)
        return;
    // With no socket error recorded, the reason given is just "closed".
    const QString reason = m_socket.error() == QAbstractSocket::UnknownSocketError
                               ? QStringLiteral("closed")
                               : m_socket.errorString();
    const QString text = QStringLiteral("%1: %2").arg(
        m_wasConnected ? QStringLiteral("connection lost")
                       : QStringLiteral("cannot connect to %1:%2").arg(m_host).arg(m_port),
        reason);
    // While the server is down every retry fails the same way; one line says
    // it, a line per second would push everything else off the screen.
    if (text != m_lastFailure) {
        emit note(m_reconnect
                      ? text +
                            QStringLiteral(" (retrying every %1 ms)").arg(m_retryTimer.interval())
                      : text);
    }
    // After a lost connection this is cleared, so the next failure is shown again. After a failed
    // attempt it stays, so a server that keeps refusing yields one note rather than one per retry.
    m_lastFailure = m_wasConnected ? QString() : text;
    if (m_wasConnected)
        emit disconnected();
    // With reconnecting off, a single failure or a single ended connection ends the client for
    // good.
    if (m_reconnect) {
        m_retryTimer.start();
    } else {
        m_running = false;
        emit finished();
    }
}

void StationClient::onReadyRead() {
    const QByteArray bytes = m_socket.readAll();
    // readyRead can come with nothing left to read; an empty read neither emits received nor
    // reaches the station.
    if (bytes.isEmpty())
        return;
    emit received(bytes);
    m_output.add(m_station.receive(bytes));
}

void StationClient::writeChunk(const QByteArray& bytes) {
    // Pieces whose moment comes after the connection has gone are dropped.
    if (!isConnected())
        return;
    m_socket.write(bytes);
    emit sent(bytes);
}

} // namespace plcsim
